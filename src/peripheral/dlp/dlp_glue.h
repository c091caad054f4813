#pragma once
// The projector glue between the controller's host API and the I2C bus: the
// transfer functions the host API calls back, the set-up of the command
// layer, and helpers that issue command sequences. The host API's buffers are
// process-wide: hold projectorCommandLock() around every command or sequence.

#include <cstdint>
#include <mutex>

#include "dlpc347x/dlpc347x.h"

std::unique_lock<std::mutex> projectorCommandLock();

uint32_t WriteI2C(uint16_t WriteDataLength, uint8_t* WriteData, DLPC_COMMON_CommandProtocolData_s* ProtocolData);
uint32_t ReadI2C(uint16_t WriteDataLength, uint8_t* WriteData, uint16_t ReadDataLength, uint8_t* ReadData,
                 DLPC_COMMON_CommandProtocolData_s* ProtocolData);
bool InitConnectionAndCommandLayer();
uint32_t LoadPatternOrderTableEntryfromFlash();

void WaitForSeconds(uint32_t Seconds);
uint32_t LoadPatternOrderTableEntry(uint8_t PatternSetIndex);
// Returns the status of the look selection.
uint32_t WriteLookSelect(uint8_t LookNumber);
