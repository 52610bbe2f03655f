/*
 * Runs the data item stage of one article. ProcessTitle settles the title first, either cutting it
 * from the page at its item's level or keeping the list title. ProcessDataItems then copies that
 * title into the title item and works through every other item that the publish rule sends. Both
 * pass each non-blank value through TidyAndRewrite and an address fix, show each step in the
 * analysis pane through ShowValue, and stop at the first failure with a DataItemResult. Match
 * limits are read from the pattern library's flag right after each match or tidy call.
 */
#include "collect/data_items.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "collect/step_log.h"
#include "collect/synonyms.h"
#include "pattern/html_text.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "pattern/tidy.h"
#include "pattern/url.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/records.h"

namespace kestrin::collect {

using run::Colour;
using run::Pane;

namespace {

// The placeholder that makes a rule an extraction rule. A rule without it is a fixed value in
// ProcessDataItems, and in ProcessTitle it means the list title is kept.
constexpr std::string_view kContentMarker = "<%content%>";

bool IsBlank(std::string_view text) { return pattern::TrimBlanks(text).empty(); }

// Calls `use` with each line of the list (CR LF, or a lone LF or CR, ends a
// line); stops and answers true when `use` does.
template <typename Use>
bool AnyLine(std::string_view list, Use&& use) {
  while (!list.empty()) {
    const std::size_t br = list.find_first_of("\r\n");
    const std::string_view line = list.substr(0, br);
    if (use(line)) return true;
    if (br == std::string_view::npos) break;
    // Skips the line break: two characters for CR LF, one for a lone LF or CR. For "a\r\nb" the
    // first call sees "a", br is 1 and three characters go, leaving "b". A list ending in a break
    // ends the loop with no call for an empty last line.
    list.remove_prefix(br + ((list[br] == '\r' && br + 1 < list.size() && list[br + 1] == '\n') ? 2 : 1));
  }
  return false;
}

bool AnyLineOccurs(std::string_view word_list, std::string_view text) {
  // FindText answers a 1-based position and 0 when the line is not found, hence the test against
  // 0.
  return AnyLine(word_list, [&](std::string_view line) { return pattern::FindText(line, text, false) > 0; });
}

// Writes to the analysis pane: a header (blue), then the value (black, or
// "无匹配结果" in red when it is blank), then an empty line.
void ShowValue(run::LogSink& log, const std::string& header, const std::string& value, bool mark_blank) {
  log.Write(Pane::kAnalysis, header, Colour::kBlue);
  if (mark_blank && IsBlank(value))
    log.Write(Pane::kAnalysis, "无匹配结果", Colour::kRed);
  else
    log.Write(Pane::kAnalysis, value, Colour::kBlack);
  log.Write(Pane::kAnalysis, "", Colour::kBlack);
}

template <typename T>
const T& AtLevel(const std::vector<T>& list, int level) {
  static const T kEmpty{};
  // A negative or out-of-range level gets one shared static empty value, so the reference stays
  // valid. In ProcessDataItems all such levels also share one cache entry.
  return level >= 0 && static_cast<std::size_t>(level) < list.size() ? list[level] : kEmpty;
}

bool HasContentMarker(std::string_view rule) {
  return !IsBlank(rule) && pattern::FindText(kContentMarker, rule, false) > 0;
}

// Tidy group and synonyms, the steps shared by the title and the items.
// Nullopt when a tidy rule stopped at the matching limit.
std::optional<std::string> TidyAndRewrite(const storage::TRDataFile& file, const storage::TRParaItem& item,
                                          std::string value, const std::string& tidy_header,
                                          const std::string& synonym_header, const DataItemContext& ctx) {
  pattern::ResetMatchLimitFlag();  // a group that does not run leaves the flag alone
  value = pattern::ApplyTidyGroup(file.cj.zhengliitem, value, item.tidyname);
  if (pattern::LastMatchHitLimit()) {
    MatchLimitLine(ctx.log, item.name + "数据项整理规则");
    return std::nullopt;
  }
  ShowValue(ctx.log, tidy_header, value, false);
  // Synonyms run only for items marked issyn, and only when the rule's key has a synonym list. The
  // wait is bounded by ctx.readtimeout.
  if (item.issyn && !file.key.Synword.empty()) {
    value = ReplaceSynonyms(ctx.synonyms, value, file.key.Synword, ctx.state, ctx.log, ctx.readtimeout);
    ShowValue(ctx.log, synonym_header, value, false);
  }
  return value;
}

void LengthFailure(run::LogSink& log, const std::string& name, const std::string& state_suffix) {
  log.Write(Pane::kWork, "状态：" + name + state_suffix, Colour::kRed);
  log.Write(Pane::kWork, "提示：1.请检查发布规则-基本设置中的" + name + "字数范围设置", Colour::kGreen);
  log.Write(Pane::kWork,
            "提示：2.请参考信息栏-分析数据窗内容检查采集规则-数据项设置中的" + name +
                "数据项采集规则以及它的关联整理组",
            Colour::kGreen);
}

}  // namespace

bool HasCollectKeyword(std::string_view word_list, std::string_view text) {
  if (IsBlank(word_list)) return true;
  return AnyLineOccurs(word_list, text);
}

bool HasSensitiveWord(std::string_view word_list, std::string_view text) {
  if (IsBlank(word_list)) return false;
  return AnyLineOccurs(word_list, text);
}

int ProcessTitle(storage::TRDataFile& file, const DataItemContext& ctx) {
  const std::string name = storage::kItemTitle;
  // Used when no item carries the title's name, so item always points somewhere. Its rule is
  // empty, so the list title is kept.
  storage::TRParaItem fallback;  // the loader always adds the item; never trust it blindly
  fallback.name = name;
  fallback.tidyname.assign(1, ' ');  // not = " ": GCC 12 warns falsely (-Wrestrict)
  storage::TRParaItem* item = &fallback;
  for (auto& candidate : file.paraitems)
    if (candidate.name == name) {
      item = &candidate;
      break;
    }

  std::string value;
  if (HasContentMarker(item->rule)) {
    ctx.log.Write(Pane::kWork, "状态：更新文章标题");
    value = pattern::RegexMatchFirst(pattern::CompileRule(item->rule, {kContentMarker}),
                                     AtLevel(file.pagecode, item->level), true);
    if (pattern::LastMatchHitLimit()) {
      MatchLimitLine(ctx.log, name + "数据项规则");
      return kItemsFailed;
    }
    item->value = value;
    ShowValue(ctx.log, ">>" + name + "分析结果", value, true);
    // The word filters apply only to a non-blank extracted title; a kept list title is not
    // filtered here.
    if (!IsBlank(value)) {
      // A missing collect word fails the article (kItemsFailed), while for the body the same case
      // is a word filter.
      if (!HasCollectKeyword(file.key.key_title, value)) {
        ctx.log.Write(Pane::kWork, "提示：" + name + "未包含采集关键词", Colour::kRed);
        return kItemsFailed;
      }
      if (HasSensitiveWord(file.key.mg_title, value)) {
        // A word filter skips the article as the user asked: not an error.
        ctx.log.Write(Pane::kWork, "提示：" + name + "含有敏感关键词", Colour::kGreen);
        return kItemsWordFilter;
      }
    }
  } else {
    value = file.title;
    ctx.log.Write(Pane::kWork, "状态：沿用列表标题");
  }

  // A blank value skips tidying and address fixing, but it still reaches the length check and is
  // written to file.title at the end.
  if (!IsBlank(value)) {
    std::optional<std::string> tidied = TidyAndRewrite(file, *item, std::move(value), ">>" + name + "整理结果：",
                                                       ">>" + name + "数据项伪原创结果：", ctx);
    if (!tidied) return kItemsFailed;
    value = std::move(*tidied);
    // Relative addresses in the rule's listed attributes are made absolute against the page
    // address at the item's level.
    pattern::FixAttributeUrls(AtLevel(file.pageurl, item->level), value, file.cj.urlattr);
    ShowValue(ctx.log, ">>" + name + "URL修正结果：", value, false);
    value = pattern::NormalizeSpaces(value);
    file.title = value;
  }
  item->value = value;

  // Both bounds are inclusive and counted in GBK bytes. "新闻AB" counts 6: it passes with Len_t_s 4
  // and Len_t_l 80, and fails with Len_t_s 10. With iscut the check is skipped.
  if (!file.post.iscut) {
    const auto length = static_cast<long long>(pattern::GbkByteLength(value));
    if (length < file.post.Len_t_s || length > file.post.Len_t_l) {
      LengthFailure(ctx.log, name, "字数大于或小于发布设置");
      return kItemsFailed;
    }
  }
  file.title = value;
  return kItemsPassed;
}

int ProcessDataItems(storage::TRDataFile& file, const DataItemContext& ctx) {
  ctx.log.Write(Pane::kWork, "状态：数据项分析开始");
  // Each page level is checked as UTF-8 once for all the items read from it.
  std::unordered_map<const std::string*, pattern::Subject> subjects;
  // Keyed by the page string's address. AtLevel answers references into file.pagecode, which this
  // loop never changes, or the shared empty value, so each level is wrapped as a Subject only
  // once.
  auto subject_of = [&](const std::string& page) -> const pattern::Subject& {
    auto it = subjects.find(&page);
    if (it == subjects.end()) it = subjects.emplace(&page, pattern::Subject(page)).first;
    return it->second;
  };
  for (storage::TRParaItem& item : file.paraitems) {
    // The title item takes whatever ProcessTitle left in file.title and is not extracted again.
    if (item.name == storage::kItemTitle) {
      item.value = file.title;
      continue;
    }
    // The thumbnail item starts from the list thumbnail, which a rule below may replace. This
    // happens even when the publish rule does not send the item.
    if (item.name == storage::kItemThumbnail) item.value = file.litpic;
    if (item.postname.empty()) continue;

    // With a blank rule the item keeps the value it already had.
    std::string value = item.value;
    if (!IsBlank(item.rule)) {
      if (HasContentMarker(item.rule)) {
        const std::string compiled = pattern::CompileRule(item.rule, {kContentMarker});
        const pattern::Subject& page = subject_of(AtLevel(file.pagecode, item.level));
        value = item.ismulti ? pattern::RegexMatchAll(compiled, page, pattern::kContentSeparator, true)
                             : pattern::RegexMatchFirst(compiled, page, true);
        if (pattern::LastMatchHitLimit()) {
          MatchLimitLine(ctx.log, item.name + "数据项规则");
          return kItemsFailed;
        }
      } else {
        value = item.rule;  // a fixed value
      }
    }
    item.value = value;
    ShowValue(ctx.log, ">>" + item.name + "数据项分析结果：", value, true);

    const bool body = item.name == storage::kItemBody;
    if (!IsBlank(value)) {
      if (body) {
        // For the body a missing collect word is a word filter, not a failure.
        if (!HasCollectKeyword(file.key.key_content, value)) {
          ctx.log.Write(Pane::kWork, "提示：文章正文未含有关键词", Colour::kGreen);
          return kItemsWordFilter;
        }
        if (HasSensitiveWord(file.key.mg_content, value)) {
          ctx.log.Write(Pane::kWork, "提示：文章正文含有敏感关键词", Colour::kGreen);
          return kItemsWordFilter;
        }
      }
      std::optional<std::string> tidied = TidyAndRewrite(file, item, std::move(value),
                                                         ">>" + item.name + "数据项整理结果：",
                                                         ">>" + item.name + "数据项伪原创结果：", ctx);
      if (!tidied) return kItemsFailed;
      value = std::move(*tidied);
      const std::string& base = AtLevel(file.pageurl, item.level);
      // For isfileurl items the joined matches become one address per line, and each line is made
      // absolute. Other items only have their attribute addresses fixed.
      if (item.isfileurl) {
        value = pattern::ReplaceAllNoCase(value, pattern::kContentSeparator, "\r\n");
        pattern::ResolveLinks(base, value);
      } else {
        pattern::FixAttributeUrls(base, value, file.cj.urlattr);
      }
      ShowValue(ctx.log, ">>" + item.name + "数据项URL修正结果：", value, false);
      item.value = value;
    }

    // Only a lower bound applies to the body, and it is checked even when the value is blank: a
    // blank body fails whenever Len_c_s is above 0.
    if (body && !file.post.iscut &&
        static_cast<long long>(pattern::GbkByteLength(value)) < file.post.Len_c_s) {
      LengthFailure(ctx.log, item.name, "字数小于发布设置");
      return kItemsFailed;
    }
  }
  ctx.log.Write(Pane::kWork, "状态：数据项分析完成");
  return kItemsPassed;
}

}  // namespace kestrin::collect
