#include "net/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kestrin::net {
namespace {

// Builds the kept part of the document as the parser reports it. A skipped
// member's contents are never made: its containers are tracked by depth
// only, its strings are dropped as soon as the parser hands them over.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  Reader(Json& root, const JsonFilter& filter) : root_(root), filter_(filter) {}

  const std::string& error() const { return error_; }

  bool null() override { return Add(Json(nullptr)); }
  bool boolean(bool value) override { return Add(Json(value)); }
  bool number_integer(number_integer_t value) override { return Add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Add(Json(value)); }
  bool string(string_t& value) override {
    if (!Kept()) return true;
    return Add(Json(std::move(value)));
  }
  bool binary(binary_t&) override { return Fail("含有二进制数据"); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    const std::string what = ex.what();
    std::string cause;
    if (what.find("empty input") != std::string::npos)
      cause = "内容为空";
    else if (what.find("surrogate") != std::string::npos)
      cause = "含有不成对的代理项转义";
    else if (what.find("UTF-8") != std::string::npos)
      cause = "含有无效的UTF-8字节";
    else if (what.find("control character") != std::string::npos)
      cause = "字符串中含有未转义的控制字符";
    else if (what.find("end of input") != std::string::npos)
      cause = "内容不完整";
    else
      cause = "格式错误";
    if (error_.empty()) error_ = cause + "（第" + std::to_string(position) + "字节）";
    return false;
  }

 private:
  struct Frame {
    Json* node;  // nullptr: skipped, or kept empty
    bool object;
  };

  bool Fail(std::string cause) {
    if (error_.empty()) error_ = std::move(cause);
    return false;
  }
  // Whether the value about to come is kept.
  bool Kept() const {
    if (frames_.empty()) return true;
    const Frame& top = frames_.back();
    if (!top.node) return false;
    return !top.object || Named(key_);
  }
  bool Named(const std::string& name) const {
    return filter_.keep.empty() ||
           std::find(filter_.keep.begin(), filter_.keep.end(), std::string_view(name)) != filter_.keep.end();
  }
  // Puts a kept value into its container; the place it took.
  Json* Put(Json value) {
    if (++values_ > filter_.maxValues) return nullptr;
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *frames_.back().node;
    if (frames_.back().object) {
      Json& slot = container[key_];
      slot = std::move(value);
      return &slot;
    }
    container.push_back(std::move(value));
    return &container.back();
  }
  bool Add(Json value) {
    if (!Kept()) return true;
    if (!Put(std::move(value))) return Fail("值的个数超过" + std::to_string(filter_.maxValues) + "个");
    return true;
  }
  bool Open(bool object) {
    const int depth = static_cast<int>(frames_.size());
    if (depth >= kJsonMaxDepth) return Fail("嵌套超过" + std::to_string(kJsonMaxDepth) + "层");
    Json* node = nullptr;
    if (Kept()) {
      node = Put(object ? Json::object() : Json::array());
      if (!node) return Fail("值的个数超过" + std::to_string(filter_.maxValues) + "个");
      if (depth >= filter_.keepDepth) node = nullptr;  // kept, but empty
    }
    frames_.push_back({node, object});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  const JsonFilter& filter_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string error_;
  std::size_t values_ = 0;
};

}  // namespace

bool ReadJson(std::string_view text, Json& out, const JsonFilter& filter, std::string* error) {
  out = Json();
  Reader reader(out, filter);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    ok = false;
    if (error) *error = std::string("无法读取（") + e.what() + "）";
    out = Json();
    return false;
  }
  if (!ok) {
    if (error) *error = reader.error().empty() ? std::string("格式错误") : reader.error();
    out = Json();
  }
  return ok;
}

const Json* JsonMember(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

std::string JsonText(const Json& value, std::string_view name) {
  const Json* member = JsonMember(value, name);
  if (!member) return {};
  if (member->is_string()) return member->get<std::string>();
  if (member->is_number()) return member->dump();
  return {};
}

std::optional<long long> JsonInteger(const Json& value, std::string_view name) {
  const Json* member = JsonMember(value, name);
  if (!member) return std::nullopt;
  if (member->is_number_unsigned()) {
    const auto v = member->get<Json::number_unsigned_t>();
    if (v > static_cast<Json::number_unsigned_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (member->is_number_integer()) return member->get<long long>();
  return std::nullopt;
}

bool JsonTrue(const Json& value, std::string_view name) {
  const Json* member = JsonMember(value, name);
  return member && member->is_boolean() && member->get<bool>();
}

std::string JsonForLog(const Json* value, std::size_t max) {
  if (!value) return "（无）";
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace kestrin::net
