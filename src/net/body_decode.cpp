/*
 * Turns a response body into its decoded bytes. DecodeContent picks gzip or deflate by a
 * case-blind substring search of the Content-Encoding value and hands the data to Inflate, which
 * runs zlib in 64 KiB output steps under a size limit. Any other encoding value copies the body
 * unchanged. CleanBody is a separate pass over a body.
 */
#include "net/body_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace kestrin::net {
namespace {

// Lower-cases the whole value and looks for `token` anywhere in it, so "x-gzip" and "gzip, br"
// both match "gzip"; `token` must itself be lower case.
bool ContainsToken(std::string_view value, std::string_view token) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  std::string v(value.size(), '\0');
  std::transform(value.begin(), value.end(), v.begin(), lower);
  return v.find(token) != std::string::npos;
}

enum class InflateEnd { kOk, kCorrupt, kTooLarge };

// Inflates `in` with the given window bits. With `members`, data left after a
// finished stream starts another one (multi-member gzip).
InflateEnd Inflate(std::string_view in, int window_bits, bool members, std::size_t max_output,
                   std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return InflateEnd::kCorrupt;
  struct Guard {
    z_stream* s;
    ~Guard() { inflateEnd(s); }
  } guard{&zs};

  out.clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t in_left = in.size();
  char buffer[64 * 1024];
  // Output at the end of the last complete member: garbage after a complete
  // gzip member is ignored, as browsers do.
  std::size_t complete = 0;
  bool any_complete = false;
  // A corrupt tail after at least one complete member keeps the output up to that member and
  // counts as success; a size overflow always empties the output.
  auto fail = [&](InflateEnd end) {
    if (end == InflateEnd::kCorrupt && any_complete) {
      out.resize(complete);
      return InflateEnd::kOk;
    }
    out.clear();
    return end;
  };
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      // avail_in is a uInt, so the input is handed over in pieces of at most 1 GiB; next_in
      // already points at the contiguous rest, so only the count is refilled.
      uInt take = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
      zs.avail_in = take;
      in_left -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buffer - zs.avail_out;
    // out never exceeds max_output, so the subtraction cannot wrap: with a limit of 100 and 90
    // bytes already out, 11 more produced bytes fail.
    if (produced > max_output - out.size()) return fail(InflateEnd::kTooLarge);
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      complete = out.size();
      any_complete = true;
      if (members && (zs.avail_in > 0 || in_left > 0)) {
        // Another gzip member may follow; trailing zero padding is ignored.
        const Bytef* rest = zs.next_in;
        std::size_t rest_len = zs.avail_in + in_left;
        // rest and rest_len span the remaining input because the view is contiguous; inflateReset
        // keeps next_in and avail_in, so the next member starts where the last one ended.
        if (std::all_of(rest, rest + rest_len, [](Bytef b) { return b == 0; })) return InflateEnd::kOk;
        if (inflateReset(&zs) != Z_OK) return fail(InflateEnd::kCorrupt);
        continue;
      }
      return InflateEnd::kOk;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: the input ended before the stream did.
      if (zs.avail_in == 0 && in_left == 0) return fail(InflateEnd::kCorrupt);
      continue;
    }
    if (rc != Z_OK) return fail(InflateEnd::kCorrupt);
    // Z_OK with all input consumed and nothing produced means the stream cannot go further.
    if (zs.avail_in == 0 && in_left == 0 && produced == 0) return fail(InflateEnd::kCorrupt);
  }
}

DecodeResult ToResult(InflateEnd end) {
  switch (end) {
    case InflateEnd::kOk: return DecodeResult::kDecoded;
    case InflateEnd::kTooLarge: return DecodeResult::kTooLarge;
    case InflateEnd::kCorrupt: break;
  }
  return DecodeResult::kCorrupt;
}

}  // namespace

DecodeResult DecodeContent(std::string_view content_encoding, std::string_view raw,
                           std::size_t max_output, std::string& out) {
  out.clear();
  if (ContainsToken(content_encoding, "gzip")) {
    if (raw.empty()) return DecodeResult::kCorrupt;
    DecodeResult r = ToResult(Inflate(raw, 16 + MAX_WBITS, true, max_output, out));
    if (r != DecodeResult::kDecoded) out.clear();
    return r;
  }
  if (ContainsToken(content_encoding, "deflate")) {
    if (raw.empty()) return DecodeResult::kCorrupt;
    InflateEnd end = Inflate(raw, MAX_WBITS, false, max_output, out);
    // A zlib-header failure is retried as raw deflate; kTooLarge is not retried.
    if (end == InflateEnd::kCorrupt) end = Inflate(raw, -MAX_WBITS, false, max_output, out);
    DecodeResult r = ToResult(end);
    if (r != DecodeResult::kDecoded) out.clear();
    return r;
  }
  out.assign(raw);
  return DecodeResult::kPlain;
}

void CleanBody(std::string& body) {
  std::erase(body, '\0');
  // Compacts in place with w trailing r, so "a", C2, A0, "b" (4 bytes) becomes "a b" (3 bytes).
  std::size_t w = 0;
  for (std::size_t r = 0; r < body.size(); ++r) {
    if (body[r] == '\xC2' && r + 1 < body.size() && body[r + 1] == '\xA0') {
      body[w++] = ' ';
      ++r;
    } else {
      body[w++] = body[r];
    }
  }
  body.resize(w);
}

}  // namespace kestrin::net
