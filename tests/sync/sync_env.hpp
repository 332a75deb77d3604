// Sync tests: backend programs with homes of their own, signed into one account at the cloud double,
// and readers of what each stored (the sealed store opened with the account's key).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "doubles/cloud_double.hpp"
#include "harness/sidecar.hpp"

namespace synctest {

using qvtest::CloudDouble;
using qvtest::Control;
using qvtest::Sidecar;
using qvtest::SidecarOptions;
using qvtest::TempDir;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline const char* EMAIL = "sync@x.io";
inline const char* PASSWORD = "Sync-Account-Pw-71";

// Device: one backend program (home of its own unless given) signed into the account.
struct Device {
  std::unique_ptr<TempDir> tmp;
  fs::path home;
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;

  Device(CloudDouble& cloud, std::optional<fs::path> at = std::nullopt, const std::string& email = EMAIL,
         const std::string& password = PASSWORD) {
    if (!at) tmp = std::make_unique<TempDir>("qvsync-home-");
    home = at ? *at : tmp->path();
    SidecarOptions o;
    o.home = home;
    o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
    ojson r = ctl->call("auth.login", {{"email", email}, {"password", password}});
    if (!r.contains("result")) throw std::runtime_error("sign-in failed: " + r.dump());
  }

  ojson call(const std::string& method, const ojson& params = ojson::object()) { return ctl->call(method, params); }
  ojson ok(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = ctl->call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << r.dump();
    return r.contains("result") ? r["result"] : ojson(nullptr);
  }
  // error: the error object of a call that must fail.
  ojson error(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = ctl->call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << " " << r.dump();
    return r.contains("error") ? r["error"] : ojson(nullptr);
  }
  fs::path app_dir() const { return home / ".quorvane"; }
  std::string store_bytes() const { return qv::read_file(app_dir() / "storage").value_or(""); }
  std::string config_text() const { return qv::read_file(app_dir() / "config").value_or(""); }
};

// account_cipher: the account's vault key (its salts as the double keeps them).
inline std::shared_ptr<qv::RNCryptor> account_cipher(CloudDouble& cloud, const std::string& email = EMAIL,
                                                     const std::string& password = PASSWORD) {
  ojson acc;
  for (auto& a : cloud.accounts())
    if (a["email"] == email) acc = a;
  std::string salt, hmac;
  qv::base64_decode(acc["salt"].get<std::string>(), salt);
  qv::base64_decode(acc["hmac_salt"].get<std::string>(), hmac);
  return std::make_shared<qv::RNCryptor>(password, salt, hmac);
}

// store_of: the device's store document.
inline ojson store_of(const Device& d, const qv::RNCryptor& cipher) {
  std::string blob = d.store_bytes();
  if (blob.empty()) return ojson::object();
  return ojson::parse(cipher.decrypt(blob));
}

// bulk_posts: the bodies of the bulk pushes the double received.
inline std::vector<ojson> bulk_posts(CloudDouble& cloud) {
  std::vector<ojson> out;
  for (auto& r : cloud.requests())
    if (r["method"] == "POST" && r["path"] == "/api/v3/terminal/bulk/") out.push_back(ojson::parse(r["body"].get<std::string>()));
  return out;
}

}  // namespace synctest
