// The demo: a small source site and a target site on 127.0.0.1, run inside
// the program, and the rules and plan that carry articles from one to the
// other. The source has list pages in GBK and UTF-8, articles on two page
// levels with a second content page, pictures and a dynamic download; the
// target answers the check, post and reply requests of the posting
// interface. `kestrin-cli demo` and the window's demo entry both use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::storage {
class Database;
}

namespace kestrin::demo {

inline constexpr const char* kDemoPlanName = "演示方案";
inline constexpr const char* kDemoGroup = "演示";
inline constexpr const char* kDemoSensitiveWord = "广告";

// The demo's list pages: a list step reads one of them.
inline constexpr int kDemoListPages = 2;

// What the target site has received so far.
struct DemoTargetCounts {
  int checks = 0, posts = 0, replies = 0;
  int with_local_files = 0;  // posts whose picture points at the target's uploads/
  int with_synonyms = 0;     // posts whose text went through the synonym list
};

class DemoSites {
 public:
  DemoSites();
  ~DemoSites();
  DemoSites(const DemoSites&) = delete;
  DemoSites& operator=(const DemoSites&) = delete;

  // Makes the pictures and the logo and starts both sites. False (with
  // `error`) when a picture cannot be made or no loopback port can be had.
  bool Start(std::string* error);
  // "http://127.0.0.1:PORT/" of each site (after Start).
  std::string SourceUrl() const;
  std::string TargetUrl() const;
  // The watermark logo as PNG bytes.
  const std::string& logo() const;
  // True when `bytes` are one of the source's pictures as it serves them.
  bool IsOriginalPicture(const std::string& bytes) const;
  DemoTargetCounts Counts() const;
  // How many list pages the source site has served.
  int ListPagesServed() const;

  // The three rules as rule texts (before the rule file's own encoding).
  std::string CollectionRuleText() const;
  std::string MiddleRuleText(const std::string& logo_path) const;
  std::string PublishRuleText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the logo to `logo_path` and adds the three rules (each in a group
// named kDemoGroup, made when missing) and a plan to `db` in one
// transaction. The plan is named kDemoPlanName, or kDemoPlanName with the
// first free number from 2 on when a plan has that name already (an earlier
// demo's). It downloads into a folder of its own under `download_folder`,
// named by its id (empty: the data folder's upload folder). The plan's id,
// or 0 with `message` (nothing added).
// The name a new demo plan takes beside plans named `taken`.
std::string DemoPlanName(const std::vector<std::string>& taken);

int64_t AddDemoPlan(storage::Database& db, const DemoSites& sites, const std::string& logo_path,
                    std::string* message, const std::string& download_folder = {});

}  // namespace kestrin::demo
