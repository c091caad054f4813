#include "support/store_test_support.h"

namespace {

// The work space and the log capture for every test of this binary.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new records_test::Environment);

}  // namespace
