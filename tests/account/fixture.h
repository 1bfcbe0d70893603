/*
 * Gives each account test a fresh app with its own configuration folder. SetUp makes a unique
 * temporary folder, points XDG_CONFIG_HOME at it, fills an AppContext, lets a subclass adjust it
 * through configure, then builds the app on a recording FakeHost and registers an Account state;
 * TearDown removes the folder. The helpers read back the session slot, the session file's path and
 * the messages the host recorded. poison makes a guarded field's holder throw, so tests can see
 * how code copes with a poisoned guard.
 */
#pragma once
// An application with a recording host and its own configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "account/account.h"
#include "support/fake_host.h"
#include "support/files.h"

namespace account_test {

namespace account = tolven_studio_lib::account;

using testing_support::eventually;
using testing_support::read_text;
using testing_support::write_text;

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolven-account-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl with a unique name, so concurrent test runs never share
    // a folder.
    root_ = mkdtemp(tmpl);
    // Set before make_app runs, so the app's configuration lands under root_; the 1 overwrites any
    // value already set.
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ctx_ = std::make_shared<tolven_studio_lib::AppContext>();
    ctx_->shell.identifier = "com.corvane.tolven-studio";
    ctx_->shell.version_text = "0.2.7";
    ctx_->platform_word = "linux";
    ctx_->site_origin = "https://localhost:1";
    ctx_->preview_origin = "https://127.0.0.1:1";
    ctx_->extra_roots_pem = read_text("/etc/ssl/certs/ca-certificates.crt");
    // configure runs after the defaults and before make_app, so an override replaces them before
    // the app is built from the context.
    configure(*ctx_);
    host_ = std::make_shared<testing_support::FakeHost>();
    app_ = tolven_studio_lib::make_app(ctx_, host_);
    app_->manage(std::make_shared<account::Account>());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  virtual void configure(tolven_studio_lib::AppContext&) {}

  account::Account& acct() { return app_->state<account::Account>(); }
  // The folder name is the shell identifier set in SetUp; changing one means changing the other.
  std::filesystem::path file() const { return root_ / "com.corvane.tolven-studio" / "session.json"; }
  // value_or(std::nullopt) makes a copy that yields no value read the same as an empty slot.
  std::optional<account::Session> slot() { return acct().session.copy().value_or(std::nullopt); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : host_->messages()) out.push_back(m.message);
    return out;
  }

  std::filesystem::path root_;
  std::shared_ptr<tolven_studio_lib::AppContext> ctx_;
  std::shared_ptr<testing_support::FakeHost> host_;
  std::unique_ptr<shell::App> app_;
};

// Leaves a guarded field poisoned, as a holder that threw would.
template <class G>
void poison(G& guarded) {
  // The lambda throws before it returns, so with() never completes; the test expects the exception
  // to come out of with().
  EXPECT_ANY_THROW(guarded.with([](auto&) -> bool { throw std::runtime_error("holder failed"); }));
}

}  // namespace account_test
