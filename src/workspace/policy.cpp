/*
 * Builds the policy object that a piece's copy depends on and derives fingerprints from its
 * encoded JSON. policy_hash covers the rules, the engine version and the detector, and revision_of
 * covers the source, output and policy digests.
 */
#include "workspace/policy.h"

#include "redaction/rules.h"
#include "storage/digest.h"

namespace vardelin {

Json policy(const Json& rules, const std::optional<std::string>& detector_id) {
  Json p = Json::object();
  p["rules"] = rules;
  p["engine"] = std::string(ENGINE_VERSION);
  // Without a detector id the key is absent rather than null.
  if (detector_id) {
    p["detector"] = *detector_id;
  }
  return p;
}

std::string policy_hash(const Json& rules, const std::optional<std::string>& detector_id) {
  return digest(encoded(policy(rules, detector_id)));
}

std::string revision_of(const std::string& source_hash, const std::string& output_hash,
                        const std::string& policy_hash) {
  return digest(encoded(Json::array({source_hash, output_hash, policy_hash})));
}

}  // namespace vardelin
