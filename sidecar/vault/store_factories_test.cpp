#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_home_testing.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "app/session.hpp"

namespace qv {
namespace {

// The factories work in app_dir(): each test works in an app folder of its own (skipped when another
// test of the same process resolved the app folder already) and signs out at its end.
struct FactoryHome : AppHome {
  ~FactoryHome() { session::reset(); }
};

TEST(StoreFactories, FreshIndependentInstancesAndCipherSelection) {
  FactoryHome h;
  if (!h.ours()) GTEST_SKIP() << "app folder already resolved in this process";
  session::reset();
  auto plain = make_storage();
  EXPECT_EQ(plain->driver().cipher(), nullptr);
  auto cipher = std::make_shared<const RNCryptor>("pw", std::string(8, 'e'), std::string(8, 'h'));
  SessionState s;
  s.logged_in = true;
  s.cryptor = cipher;
  session::begin(s);
  auto a = make_save_storage();
  auto b = make_storage();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->driver().cipher(), cipher);
  Host host(ojson{{"label", "h"}, {"remote_instance", {{"id", 4}, {"state", "synced"}}}});
  {
    std::lock_guard g(STORE_LOCK);
    a->save(host);
    a->driver().sync();
  }
  EXPECT_TRUE(b->get_all(Host::type()).empty());           // loaded before the flush
  EXPECT_EQ(make_storage()->get_all(Host::type()).size(), 1u);  // a store built afterwards sees it
  EXPECT_EQ(cipher->decrypt(*read_file(app_dir() / "storage")).substr(0, 12), "{\"host_set\":");
  // Without the cipher the sealed file is refused and never overwritten.
  session::reset();
  EXPECT_THROW(make_storage(), StoreFormatError);
  session::begin(s);

  auto sync = make_sync_storage();
  host.set_label("changed");
  sync->save(host);
  EXPECT_EQ(host.remote_instance()["state"], "synced");
  auto save = make_save_storage();
  save->save(host);
  EXPECT_EQ(host.remote_instance()["state"], "updated");

  Group g(ojson{{"label", "g"}});
  save->save(g);
  Host in_group(ojson{{"label", "x"}, {"group", g.id()}});
  save->save(in_group);
  save->driver().sync();
  EXPECT_EQ(make_query_storage()->get_single_by_id_as<Host>(in_group.id()).group()["label"], "g");
  EXPECT_EQ(make_sync_storage(true)->get_single_by_id_as<Host>(in_group.id()).group()["label"], "g");
  EXPECT_EQ(make_sync_storage(false)->get_single_by_id_as<Host>(in_group.id()).group(), g.id());
  EXPECT_EQ(make_storage()->get_single_by_id_as<Host>(in_group.id()).group(), g.id());
}

TEST(StoreFactories, RemovedAppFolderIsCreatedAgain) {
  FactoryHome h;
  if (!h.ours()) GTEST_SKIP() << "app folder already resolved in this process";
  fs::remove_all(h.home.path() / ".quorvane");
  Config cfg = make_config();
  struct stat st;
  ASSERT_EQ(::stat((h.home.path() / ".quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(h.home.path() / ".quorvane/config"));
  cfg.set("User", "username", "a@b");
  cfg.write();
  EXPECT_EQ(make_config().get("User", "username"), "a@b");
  fs::remove_all(h.home.path() / ".quorvane");
  auto st2 = make_storage();
  EXPECT_TRUE(fs::is_directory(h.home.path() / ".quorvane"));
}

}  // namespace
}  // namespace qv
