// The cause registry against what depends on it: the results file's
// documentation of codes and keys, and the words every cause must have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "diagnosis/cause.h"
#include "diagnosis/hint_words.h"

namespace {

// code -> key text, from the table under "## Causes" in docs/results.md.
std::map<std::string, std::string> documented_causes() {
  // PATHVANE_SOURCE_DIR names the source tree. If the file cannot be opened, getline reads nothing
  // and the map comes back empty, which the first test rejects.
  std::ifstream file(std::string(PATHVANE_SOURCE_DIR) + "/docs/results.md");
  std::map<std::string, std::string> out;
  std::string line;
  bool in_causes = false;
  const std::regex code("`([a-z_]+\\.[a-z_]+)`");
  while (std::getline(file, line)) {
    // Each level-two heading switches in_causes, so only rows between "## Causes" and the next "##
    // " heading are read.
    if (line.rfind("## ", 0) == 0) in_causes = line == "## Causes";
    if (!in_causes || line.rfind("| `", 0) != 0) continue;
    // "| `a`, `b` | key | what the evidence showed |"
    const size_t second = line.find(" | ", 2);
    // For "| `tcp.refused` | host:port | text |", second is the separator after the codes and
    // third the one after the key. That gives codes "`tcp.refused`" and key "host:port".
    const size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    const std::string codes = line.substr(2, second - 2);
    const std::string key = line.substr(second + 3, third - second - 3);
    // Every backticked dotted code in the first column is mapped to the same key, so one row may
    // document several codes.
    for (std::sregex_iterator it(codes.begin(), codes.end(), code), end; it != end; ++it) {
      out[(*it)[1]] = key;
    }
  }
  return out;
}

// A fold over every variant index in which only the index equal to the family's number emplaces.
// The result holds a default-built alternative for that family, which requires CauseFamily's
// values to follow the variant's order.
template <std::size_t... I>
Evidence default_evidence(CauseFamily family, std::index_sequence<I...>) {
  Evidence out;
  ((I == static_cast<std::size_t>(family) ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

Evidence default_evidence(CauseFamily family) {
  return default_evidence(family, std::make_index_sequence<std::variant_size_v<Evidence>>());
}

// The cause with its family's evidence, through a stored proxy when proxied.
Cause sample(const CauseInfo& info, bool proxied) {
  Cause cause{info.id, "key", default_evidence(info.family)};
  std::visit(
      [&](auto& e) {
        // Only evidence types that have a path member get the proxy. The others stay as they were
        // built.
        if constexpr (requires { e.path; }) {
          if (proxied) {
            e.path.proxy = "http://10.0.0.8:3128";
            e.path.proxy_address = "10.0.0.8:3128";
            e.path.proxy_source = ProxyChoice::kStored;
          }
        }
      },
      cause.evidence);
  return cause;
}

TEST(CauseRegistry, DocumentedCodesAndKeysAreTheRegistrys) {
  const auto documented = documented_causes();
  ASSERT_FALSE(documented.empty()) << "no cause table in docs/results.md";
  std::map<std::string, std::string> registered;
  for (const CauseInfo& info : kCauses) {
    // A code declared twice makes emplace return false, and that is reported here.
    EXPECT_TRUE(registered.emplace(std::string(info.code), std::string(info.key)).second) << "twice: " << info.code;
  }
  for (const auto& [code, key] : registered) {
    const auto it = documented.find(code);
    if (it == documented.end()) {
      ADD_FAILURE() << code << " is not in docs/results.md";
    } else {
      EXPECT_EQ(it->second, key) << code;
    }
  }
  // The reverse direction: any documented code that kCauses does not declare fails.
  for (const auto& [code, key] : documented) {
    EXPECT_TRUE(registered.count(code)) << code << " is documented but not declared";
  }
}

// The repeated line takes its stage word from the registry: the full hint
// must lead with the same word.
TEST(CauseRegistry, EveryCauseHasWordsLedByItsStage) {
  for (const CauseInfo& info : kCauses) {
    const auto lines = hint_words(sample(info, false));
    ASSERT_FALSE(lines.empty()) << info.code;
    const std::string& first = lines.front();
    // A cause with a stage must begin its first line with "Stage: ". One without a stage may have
    // ": " only past the sixteenth character, so its first line never reads as a stage prefix.
    if (!info.stage.empty()) {
      EXPECT_EQ(first.rfind(std::string(info.stage) + ": ", 0), 0u) << info.code << ": " << first;
    } else {
      const size_t colon = first.find(": ");
      EXPECT_TRUE(colon == std::string::npos || colon > 16) << info.code << ": " << first;
    }
  }
}

TEST(CauseRegistry, OnlyCausesThatNameTheProxySourceEndWithIt) {
  const std::string source = "Proxy: http://10.0.0.8:3128 is the agent's stored proxy";
  for (const CauseInfo& info : kCauses) {
    const auto direct = hint_words(sample(info, false));
    const auto proxied = hint_words(sample(info, true));
    ASSERT_FALSE(proxied.empty()) << info.code;
    // Without a proxy the source line must never be last. With one, it is last exactly when
    // names_proxy_source is set.
    EXPECT_NE(direct.back().rfind(source, 0), 0u) << info.code;
    const bool told = proxied.back().rfind(source, 0) == 0;
    EXPECT_EQ(told, info.names_proxy_source) << info.code << ": " << proxied.back();
  }
}

}  // namespace
