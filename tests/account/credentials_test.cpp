// Remembered credentials in a real Secret Service (gnome-keyring on a private D-Bus session).
#include <gtest/gtest.h>

#include "account_env.hpp"

using namespace qvtest;

// Takes the remembered credentials through their whole life and checks each step twice: in the
// backend's reply and directly in the keyring. No cloud is needed, so the base URL points at a
// closed port.
TEST(Credentials, RoundTripInTheKeyring) {
  Keyring keyring;
  TempDir home("qvhome-");
  Backend b(home.path(), closed_port_url(), {{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});

  EXPECT_EQ(b.result("auth.credentials_get"), ojson({{"supported", true}, {"saved", false}}));
  // The automatic flag belongs to saved credentials. With none saved the request to switch it on
  // is answered with false, not with an error.
  EXPECT_EQ(b.result("auth.credentials_set_auto", {{"auto", true}}),
            ojson({{"supported", true}, {"saved", false}, {"auto", false}}));
  EXPECT_EQ(keyring.lookup("__auto_login__"), "") << "nothing remembered: nothing written";

  // A lone space counts as a missing e-mail.
  ojson err = error_of(b.call("auth.credentials_set", {{"email", " "}, {"password", "pw"}}));
  EXPECT_EQ(err["code"], -32012);
  EXPECT_EQ(err["message"], "email e password são obrigatórios");

  // The address is trimmed, while the password is kept exactly as given, with its space and
  // accent.
  EXPECT_EQ(b.result("auth.credentials_set", {{"email", " ana@x.io "}, {"password", "sécret pw"}}),
            ojson({{"supported", true}, {"saved", true}}));
  // One slot names the remembered address, and the password lies in a slot named after that
  // address. Changing the address therefore has to delete the old slot too, or its password would
  // stay behind.
  EXPECT_EQ(keyring.lookup("__remembered_email__"), "ana@x.io");
  EXPECT_EQ(keyring.lookup("ana@x.io"), "sécret pw");
  EXPECT_EQ(b.result("auth.credentials_get"),
            ojson({{"supported", true}, {"saved", true}, {"email", "ana@x.io"}, {"password", "sécret pw"}, {"auto", false}}));

  // The text "yes" counts as true and is stored as "1". Switching the flag off further down stores
  // "0" and does not remove the slot.
  EXPECT_EQ(b.result("auth.credentials_set_auto", {{"auto", "yes"}}),
            ojson({{"supported", true}, {"saved", true}, {"auto", true}}));
  EXPECT_EQ(keyring.lookup("__auto_login__"), "1");
  EXPECT_EQ(b.result("auth.credentials_get")["auto"], true);

  // A new e-mail removes the old e-mail's password; the automatic flag stays.
  b.result("auth.credentials_set", {{"email", "bia@x.io"}, {"password", "other"}});
  EXPECT_EQ(keyring.lookup("ana@x.io"), "");
  EXPECT_EQ(b.result("auth.credentials_get"),
            ojson({{"supported", true}, {"saved", true}, {"email", "bia@x.io"}, {"password", "other"}, {"auto", true}}));
  b.result("auth.credentials_set_auto", {{"auto", 0}});
  EXPECT_EQ(keyring.lookup("__auto_login__"), "0");

  EXPECT_EQ(b.result("auth.credentials_clear"), ojson({{"supported", true}, {"saved", false}}));
  for (auto slot : {"bia@x.io", "__remembered_email__", "__auto_login__"}) EXPECT_EQ(keyring.lookup(slot), "") << slot;
  EXPECT_EQ(b.result("auth.credentials_clear"), ojson({{"supported", true}, {"saved", false}})) << "nothing to delete";
  EXPECT_EQ(b.result("auth.credentials_get")["saved"], false);
  EXPECT_EQ(b.sc->stderr_text().find("sécret"), std::string::npos) << "password in the log";
}

// The bus address names a socket that does not exist. Each call still gives an ordinary result
// with supported false, so a page can hide the feature without handling an error.
TEST(Credentials, NoSessionBusMeansUnsupported) {
  TempDir home("qvhome-");
  Backend b(home.path(), closed_port_url(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path().string() + "/no-bus"}});
  ojson off = {{"supported", false}, {"saved", false}};
  EXPECT_EQ(b.result("auth.credentials_get"), off);
  EXPECT_EQ(b.result("auth.credentials_set", {{"email", "a@x.io"}, {"password", "pw"}}), off);
  EXPECT_EQ(b.result("auth.credentials_clear"), off);
  EXPECT_EQ(b.result("auth.credentials_set_auto", {{"auto", true}}),
            ojson({{"supported", false}, {"saved", false}, {"auto", false}}));
}

TEST(Credentials, AStoreThatCannotKeepASecretIsUnsupported) {
  // A bus whose keyring has no collection to keep a secret in (as on a private bus nobody set a
  // keyring up on), and a keyring whose collection is locked: the store would have to ask the user,
  // so it counts as absent, and nothing is written.
  struct Case {
    const char* name;
    Keyring::State state;
    bool locked;
  };
  for (const Case& c : {Case{"no collection", Keyring::State::Bare, false},
                        Case{"locked collection", Keyring::State::Unlocked, true}}) {
    SCOPED_TRACE(c.name);
    Keyring keyring(c.state);
    // Locked before the backend starts, so the backend meets the collection in that state from its
    // first call.
    if (c.locked) keyring.lock();
    TempDir home("qvhome-");
    Backend b(home.path(), closed_port_url(), {{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
    ojson off = {{"supported", false}, {"saved", false}};
    EXPECT_EQ(b.result("auth.credentials_get"), off);
    EXPECT_EQ(b.result("auth.credentials_set", {{"email", "ana@x.io"}, {"password", "kept-nowhere"}}), off);
    EXPECT_EQ(b.result("auth.credentials_set_auto", {{"auto", true}}),
              ojson({{"supported", false}, {"saved", false}, {"auto", false}}));
    // The password is an unusual text, so finding it in the log could hardly be a coincidence.
    EXPECT_EQ(b.sc->stderr_text().find("kept-nowhere"), std::string::npos) << "password in the log";
    if (!c.locked) EXPECT_EQ(keyring.lookup("ana@x.io"), "") << "a secret was kept";
  }
}

// The keyring is held by pointer so that the test can end it while the backend, which still has
// its address, goes on running.
TEST(Credentials, StoreGoneAfterUseIsReported) {
  // The store goes away while slots are kept in it: clearing must not report them cleared.
  auto keyring = std::make_unique<Keyring>();
  TempDir home("qvhome-");
  Backend b(home.path(), closed_port_url(), {{"DBUS_SESSION_BUS_ADDRESS", keyring->address()}});
  b.result("auth.credentials_set", {{"email", "ana@x.io"}, {"password", "pw"}});
  keyring.reset();
  // A real clear answers supported true and saved false. The false here tells the caller that the
  // store was out of reach, so the slots may still exist.
  EXPECT_EQ(b.result("auth.credentials_clear"), ojson({{"supported", false}, {"saved", false}}));
}
