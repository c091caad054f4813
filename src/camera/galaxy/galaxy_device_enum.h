#pragma once
// GenICam feature names to the camera library's feature codes, one table per
// feature kind, and enumeration entry names to entry values. Lookups compare
// exactly (case-sensitive) in table order; a name that is not in the table
// gives 0xFFFFFFFF (entries: -1).

#include "gxiapi/gx_feature_ids.h"

constexpr GX_FEATURE_ID kUnknownFeature = 0xFFFFFFFFu;

GX_FEATURE_ID getIntFeatureStr(const char* name);
GX_FEATURE_ID getFloatFeatureStr(const char* name);
GX_FEATURE_ID getEnumFeatureStr(const char* name);
GX_FEATURE_ID getBoolFeatureStr(const char* name);
GX_FEATURE_ID getStringFeatureStr(const char* name);
GX_FEATURE_ID getBufferFeatureStr(const char* name);
GX_FEATURE_ID getCommandFeatureStr(const char* name);

// The same rows keyed by the library's constant names ("GX_FLOAT_EXPOSURE_TIME").
GX_FEATURE_ID getIntFeature(const char* name);
GX_FEATURE_ID getFloatFeature(const char* name);
GX_FEATURE_ID getEnumFeature(const char* name);
GX_FEATURE_ID getBoolFeature(const char* name);
GX_FEATURE_ID getStringFeature(const char* name);
GX_FEATURE_ID getBufferFeature(const char* name);
GX_FEATURE_ID getCommandFeature(const char* name);

int getEnumEntry(const char* enum_word, const char* entry_word);

// Row counts, for checks of the tables.
struct FeatureTableSizes {
    int ints, floats, enums, bools, strings, buffers, commands, entry_features, entries;
};
FeatureTableSizes featureTableSizes();
