/*
 * Keeps recent log events in a bounded in-memory ring, with credentials masked before anything is
 * stored. An event passes the install flag and the level filter, is flattened with its fields into
 * one line, goes through redact, is cut to the size limit and then joins the ring. Registered
 * secrets and the ring are process-wide, each behind its own lock, and the two locks are not held
 * together. Events sent before init_logging are dropped, whereas register_secret works at any
 * time.
 */
#include "tovel/core/log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "tovel/core/text.h"
#include "tovel/core/time.h"

namespace tovel {

namespace {

std::atomic<bool> g_installed{false};

struct Ring {
  std::mutex mu;
  std::deque<LogEntry> entries;
};

Ring& ring() {
  static Ring r;
  return r;
}

struct Secrets {
  std::shared_mutex mu;
  std::vector<std::string> list;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

// Holds a raw pointer and has no destructor, so copies share one compiled pattern, which stays
// alive for the whole process.
struct Pattern {
  pcre2_code* code = nullptr;
  std::string replacement;
};

// Compiled once for the whole process.
const std::array<Pattern, 4>& patterns() {
  static const std::array<Pattern, 4> compiled = [] {
    const std::array<std::pair<const char*, const char*>, 4> src = {{
        {R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=\-]+)re", "Bearer [REDACTED]"},
        {R"re((?i)\bToken\s+[A-Za-z0-9._\-]+:[^\s"']+)re", "Token [REDACTED]"},
        {R"re((?i)\bBasic\s+[A-Za-z0-9+/=]+)re", "Basic [REDACTED]"},
        {R"re((?i)("(?:password|tokenSecret|token_secret)"\s*:\s*)"(?:[^"\\]|\\.)*")re", R"re(${1}"[REDACTED]")re"},
    }};
    std::array<Pattern, 4> out;
    for (std::size_t i = 0; i < src.size(); ++i) {
      int err = 0;
      PCRE2_SIZE off = 0;
      // PCRE2_MATCH_INVALID_UTF lets matching go on over text with malformed UTF-8 instead of
      // ending in an error that would leave the text unmasked.
      out[i].code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src[i].first), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
      if (out[i].code == nullptr) {
        std::fputs("fatal: a built-in redaction pattern does not compile\n", stderr);
        std::abort();
      }
      out[i].replacement = src[i].second;
    }
    return out;
  }();
  return compiled;
}

// Tries the substitution with 256 spare bytes, so a 100-byte subject starts with a 356-byte
// buffer. When that is too small, the overflow flag makes PCRE2 report the needed length in len,
// and the next attempt uses it.
std::string substitute(const Pattern& p, const std::string& subject) {
  PCRE2_SIZE cap = subject.size() + 256;
  std::string out;
  for (int attempt = 0; attempt < 8; ++attempt) {
    out.resize(cap);
    PCRE2_SIZE len = cap;
    int rc = pcre2_substitute(p.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(p.replacement.data()), p.replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      // On success len excludes the terminating zero, so this trims the buffer to the text alone.
      out.resize(len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      cap = len + 1;
      continue;
    }
    // A failing match leaves the text as it was rather than dropping it.
    return subject;
  }
  return subject;
}

// Needs a non-empty search text, since an empty one matches at every position and the loop would
// not end. The length check in register_secret ensures this.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    // Continues after the inserted text. Otherwise a registered secret such as "REDACTED" would be
    // found again inside its own replacement, forever.
    pos += with.size();
  }
}

// The quoted, escaped form in which text field values are shown.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string value_text(const LogValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return debug_quote(s); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      char buf[32];
      // Six significant digits, so 1234567.0 is shown as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    default: return "TRACE";
  }
}

}  // namespace

void init_logging() {
  patterns();  // compile up front so the first event pays nothing extra
  g_installed.store(true, std::memory_order_release);
}

// Warnings and errors pass for any target. Debug and Info need a target without "::" that is not
// "log", so Info from "net::http" is dropped while Error from it is kept.
bool log_filter_keeps(LogLevel level, std::string_view target) {
  switch (level) {
    case LogLevel::Trace: return false;
    case LogLevel::Warn:
    case LogLevel::Error: return true;
    default: return target.find("::") == std::string_view::npos && target != "log";
  }
}

void register_secret(std::string_view secret) {
  // Very short values are ignored, as masking them would also blank out ordinary text.
  if (secret.size() < 8) return;
  auto& s = secrets();
  std::unique_lock lock(s.mu);
  for (const auto& existing : s.list) {
    if (existing == secret) return;
  }
  s.list.emplace_back(secret);
}

std::string redact(std::string_view text) {
  std::string out(text);
  {
    auto& s = secrets();
    std::shared_lock lock(s.mu);
    for (const auto& secret : s.list) {
      if (out.find(secret) != std::string::npos) replace_all(out, secret, "[REDACTED]");
    }
  }
  for (const auto& p : patterns()) out = substitute(p, out);
  return out;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  if (!log_filter_keeps(level, target)) return;
  std::string text(message);
  for (const auto& f : fields) {
    if (f.name == "message") continue;
    text += ' ';
    text += f.name;
    text += '=';
    text += value_text(f.value);
  }
  // Redaction comes before truncation, because a secret cut in half would no longer match and its
  // first part would stay in the log.
  std::string red = redact(text);
  if (red.size() > kLogMessageLimit) {
    std::string cut(cut_at_char_boundary(red, kLogMessageLimit));
    cut += "...(truncated)";
    red = std::move(cut);
  }
  LogEntry e{level_name(level), now_ms(), std::string(target), std::move(red)};
  auto& r = ring();
  // Old entries are evicted and the new one added under one lock, so a snapshot does not see the
  // ring above its capacity.
  std::lock_guard lock(r.mu);
  while (r.entries.size() >= kLogRingCapacity) r.entries.pop_front();
  r.entries.push_back(std::move(e));
}

// Returns copies, oldest first, so the caller can use them without holding the lock.
std::vector<LogEntry> log_ring_snapshot() {
  auto& r = ring();
  std::lock_guard lock(r.mu);
  return {r.entries.begin(), r.entries.end()};
}

}  // namespace tovel
