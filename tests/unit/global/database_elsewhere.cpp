// The process-wide database as a translation unit other than the tests'
// sees it.
#include "core/database.h"

DataBase* dataBaseOfAnotherUnit() { return &DataBaseSingleton::instance(); }
