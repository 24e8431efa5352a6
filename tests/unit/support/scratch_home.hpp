#pragma once
// Points HOME at a fresh scratch folder for the life of the object, so tests never
// touch the real home folder.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class ScratchHome {
 public:
  ScratchHome() {
    char tmpl[] = "/tmp/quelmor-home-XXXXXX";
    path_ = mkdtemp(tmpl);
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~ScratchHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};
