/*
 * Declares the controller commands that the board glue issues, one command each. Write commands
 * take values. Read commands take pointers, and a null pointer skips that output.
 * DLPC_COMMON_InitCommandLibrary must run first; until then each command returns
 * DLPC_ERROR_NOT_INITIALISED.
 */
#pragma once
// The projector controller's commands that the board glue issues. Each
// returns the command's status (see dlpc_common.h); a read command leaves its
// outputs untouched unless it succeeded.

#include <cstdint>

#include "dlpc347x/dlpc347x_protocol.h"
#include "dlpc347x/dlpc_common.h"

uint32_t DLPC347X_WriteOperatingModeSelect(DLPC347X_OperatingMode_e OperatingMode);
uint32_t DLPC347X_ReadOperatingModeSelect(DLPC347X_OperatingMode_e* OperatingMode);
uint32_t DLPC347X_WriteLookSelect(uint8_t LookNumber);
uint32_t DLPC347X_WriteSplashScreenExecute();
uint32_t DLPC347X_ReadRgbLedEnable(bool* RedLedEnable, bool* GreenLedEnable, bool* BlueLedEnable);
uint32_t DLPC347X_WriteRgbLedCurrent(uint16_t RedLedCurrent, uint16_t GreenLedCurrent, uint16_t BlueLedCurrent);
uint32_t DLPC347X_ReadRgbLedCurrent(uint16_t* RedLedCurrent, uint16_t* GreenLedCurrent, uint16_t* BlueLedCurrent);
uint32_t DLPC347X_WriteTriggerOutConfiguration(DLPC347X_TriggerType_e TriggerType,
                                               DLPC347X_TriggerEnable_e TriggerEnable,
                                               DLPC347X_TriggerInversion_e TriggerInversion, uint32_t Delay);
// TriggerType is an input that selects which trigger's configuration is read; the other three
// parameters are outputs.
uint32_t DLPC347X_ReadTriggerOutConfiguration(DLPC347X_TriggerType_e TriggerType,
                                              DLPC347X_TriggerEnable_e* TriggerEnable,
                                              DLPC347X_TriggerInversion_e* TriggerInversion, uint32_t* Delay);
// A null entry sends an entry whose every field is zero or false.
uint32_t DLPC347X_WritePatternOrderTableEntry(DLPC347X_WriteControl_e WriteControl,
                                              const DLPC347X_PatternOrderTableEntry_s* PatternOrderTableEntry);
uint32_t DLPC347X_WriteInternalPatternControl(DLPC347X_PatternControl_e PatternControl, uint8_t RepeatCount);
