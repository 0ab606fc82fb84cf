// A private instance directory per test: every store path resolves under it, and the process-wide
// registries start empty.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/domain.h"
#include "core/locks/password_hash.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"

namespace vantrel_daemon_backend::testing {

namespace fs = std::filesystem;
using namespace vantrel_core::domain;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("vantrel-stores-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", root_.c_str(), 1);
    ::unsetenv("VANTREL_BUNDLED_DOMAIN_LISTS_DIR");
    storage::reset_store_registries_for_test();
    storage::set_store_owner_check(nullptr);
  }
  void TearDown() override {
    storage::set_store_owner_check(nullptr);
    storage::reset_store_registries_for_test();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path data() const { return root_ / "data"; }
  fs::path file(std::string_view name) const {
    fs::create_directories(data());
    return data() / std::string(name);
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
  }

  fs::path root_;
};

// The hash of "hunter2-secret", as a store holds a password lock's password (computed once: each hash
// takes a tenth of a second).
inline const std::string& sample_password_hash() {
  static const std::string hash = vantrel_core::password_hash::hash_password("hunter2-secret").value();
  return hash;
}

inline Profile sample_profile(std::string id, std::string name = "Focus") {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.enabled = true;
  p.priority = 5;
  p.rules.blocked_websites = {"news.example"};
  p.lock = PasswordLock{sample_password_hash()};
  return p;
}

inline BlockList sample_list(std::string id, std::vector<std::string> entries) {
  BlockList b;
  b.id = id;
  b.name = "List " + id;
  b.kind = BlockListKind::Websites;
  b.entries = std::move(entries);
  return b;
}

}  // namespace vantrel_daemon_backend::testing
