// A cause is what the evidence of a check shows went wrong, decided as a
// value before any words are chosen for it: fleet tools group hosts by its
// code and key, and the hint's words name only what its evidence holds.
// Every cause is declared once, in causes.def.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnosis/evidence.h"

enum class CauseCode {
#define CAUSE(id, code, family, stage, repeats, names_proxy_source, key) id,
#include "diagnosis/causes.def"
#undef CAUSE
};

// The evidence a cause carries; in the order of the Evidence variant.
enum class CauseFamily { kTransfer, kTls, kHandshake, kAuth, kProxy, kAnswer, kEcho, kClock, kCheck, kSettings };

struct CauseInfo {
  CauseCode id;
  std::string_view code;  // "tls.untrusted_ca"
  CauseFamily family;
  std::string_view stage;  // "TLS"; "" when the hint has none
  bool repeats;
  bool names_proxy_source;
  std::string_view key;  // what the key holds
};

inline constexpr CauseInfo kCauses[] = {
#define CAUSE(id, code, family, stage, repeats, names_proxy_source, key) \
  {CauseCode::id, code, CauseFamily::family, stage, repeats, names_proxy_source, key},
#include "diagnosis/causes.def"
#undef CAUSE
};

constexpr const CauseInfo& cause_info(CauseCode code) { return kCauses[static_cast<std::size_t>(code)]; }
constexpr std::string_view cause_code_name(CauseCode code) { return cause_info(code).code; }

static_assert(static_cast<std::size_t>(CauseFamily::kSettings) + 1 == std::variant_size_v<Evidence>,
              "a family for each evidence struct");

// The family of an evidence type, by its place in the variant.
template <class E, std::size_t I = 0>
constexpr CauseFamily family_of() {
  if constexpr (std::is_same_v<E, std::variant_alternative_t<I, Evidence>>) {
    return static_cast<CauseFamily>(I);
  } else {
    return family_of<E, I + 1>();
  }
}

struct Cause {
  CauseCode code;
  std::string key;  // the one text hosts are grouped by for this code
  Evidence evidence;
  bool operator==(const Cause&) const = default;
};

// A cause with the evidence its declaration names, held to it when built.
template <CauseCode C, class E>
Cause make_cause(std::string key, E evidence) {
  static_assert(cause_info(C).family == family_of<E>(), "the evidence is not the cause's family");
  return Cause{C, std::move(key), Evidence(std::move(evidence))};
}

// The cause's evidence as its family's struct; a default one should a
// cause not built by make_cause carry another.
template <class E>
const E& evidence_of(const Cause& cause) {
  static const E none{};
  const E* evidence = std::get_if<E>(&cause.evidence);
  return evidence ? *evidence : none;
}
