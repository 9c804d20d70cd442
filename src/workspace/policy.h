#pragma once

// The preparation policy and the fingerprints derived from it.

#include <optional>
#include <string>

#include "common/json.h"

namespace vardelin {

// {rules, engine[, detector]}: what a piece's copy depends on besides its source.
Json policy(const Json& rules, const std::optional<std::string>& detector_id);

// digest of the canonical JSON of the policy.
std::string policy_hash(const Json& rules, const std::optional<std::string>& detector_id);

// digest of the canonical JSON of [source hash, output hash, policy hash].
std::string revision_of(const std::string& source_hash, const std::string& output_hash,
                        const std::string& policy_hash);

}  // namespace vardelin
