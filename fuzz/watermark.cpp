// Random pictures and logos through the whole watermark (layout of an input
// in watermark_case.h): no crash, no leak, no undefined behaviour, memory
// within the budget, and the promises the case checks. The seeds in
// fuzz/corpus/watermark are small pictures of every kind the path handles.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "watermark_case.h"

namespace {

std::string folder;

void RemoveFolder() {
  if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
}

kestrin::fuzz::WatermarkCase& Case() {
  static kestrin::fuzz::WatermarkCase* instance = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrin-fuzz-watermark-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    std::atexit(RemoveFolder);
    return new kestrin::fuzz::WatermarkCase(folder);
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault;
  Case().Run(data, size, &fault);
  if (!fault.empty()) {
    std::fprintf(stderr, "watermark fuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
