#pragma once
// Included by one source of a test program: the "Brontal" log capture's sink
// joins the logger before anything of the tests logs, since the logger's
// back-end thread reads its sink list without a lock.

#include <memory>

#include <gtest/gtest.h>

#include "support/runtime_test_support.h"

namespace {

class EarlyLogCapture : public ::testing::Environment {
public:
    void SetUp() override { capture_ = std::make_unique<runtime_test::LogCapture>(); }
    void TearDown() override { capture_.reset(); }

private:
    std::unique_ptr<runtime_test::LogCapture> capture_;
};

::testing::Environment* const kEarlyLogCapture = ::testing::AddGlobalTestEnvironment(new EarlyLogCapture);

}  // namespace
