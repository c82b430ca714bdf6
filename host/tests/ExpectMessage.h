#ifndef RADUVO_TESTS_EXPECTMESSAGE_H_
#define RADUVO_TESTS_EXPECTMESSAGE_H_

// The host tests' check of a refusal: the call throws a RaduVOException with
// exactly this message.

#include "raduvo/RaduVOException.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>

inline void expectMessage(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    }
    catch (const RaduVO::RaduVOException& e) {
        EXPECT_EQ(message, std::string(e.what()));
    }
}

#endif
