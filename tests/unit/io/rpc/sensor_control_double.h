/*
 * Defines every SensorControl operation as a stub that hands its name and its arguments, as a JSON
 * array, to the including test's record(), then returns a fixed value. The values are "text" for
 * strings, 0 for int codes, 1500000000-style epoch 1700000000 for the time, Ready for the status,
 * {"a", "b"} for the pack list and 1.5 for the upload progress. Nothing is stored here, so the
 * order of recorded calls is the order in which the operations were called.
 */
#pragma once
// The SensorControl side of the method-table tests: every operation records
// its name and arguments with the including test's record() and answers a
// fixed value. Included once per test program, after record().

#include <cstdint>
#include <string>
#include <vector>

#include "io/rpc/json_type.h"
#include "sensor_control.h"

// Operations without parameters still record an empty array, so every record has the same shape: a
// name and an argument array.
std::string SensorControl::getVersion() {
    record("getVersion", json::array({}));
    return "text";
}

uint64_t SensorControl::getSystemTime() {
    record("getSystemTime", json::array({}));
    return 1700000000ull;
}

int SensorControl::setSerialNumber(const std::string& sn) {
    record("setSerialNumber", json::array({json(sn)}));
    return 0;
}

std::string SensorControl::getSerialNumber() {
    record("getSerialNumber", json::array({}));
    return "text";
}

DeviceStatus SensorControl::getDeviceStatus() {
    record("getDeviceStatus", json::array({}));
    return Ready;
}

int SensorControl::installPack(const std::string& version) {
    record("installPack", json::array({json(version)}));
    return 0;
}

int SensorControl::uninstallPack(const std::string& version) {
    record("uninstallPack", json::array({json(version)}));
    return 0;
}

std::vector<std::string> SensorControl::getPackList() {
    record("getPackList", json::array({}));
    return {"a", "b"};
}

// The 1.5 is a double exactly representable in binary, so it survives conversion to JSON and back
// without rounding.
double SensorControl::getUploadProcess(const std::string& name) {
    record("getUploadProcess", json::array({json(name)}));
    return 1.5;
}

int SensorControl::dowloadFiles(const std::string& name) {
    record("dowloadFiles", json::array({json(name)}));
    return 0;
}

int SensorControl::compressFiles(const std::string& name) {
    record("compressFiles", json::array({json(name)}));
    return 0;
}

int SensorControl::reboot() {
    record("reboot", json::array({}));
    return 0;
}
