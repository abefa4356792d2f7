// The rules of the verifier faults a test provoked on purpose, taken in one string to compare.
#pragma once

#include <string>

#include "platform/nt/Verifier.h"

namespace kvxtest {

// "RULE RULE " of the faults recorded since the last take.
inline std::string TakenRules()
{
    std::string rules;
    for (const auto& f : platform::VerifierTakeFaults()) {
        rules += f.Rule + " ";
    }
    return rules;
}

}  // namespace kvxtest
