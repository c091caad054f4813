#pragma once
// Moves bytes between the projector glue and the projector controller over
// the board's I2C bus 3 (address 0x1B, standard mode). One bus per process;
// callers serialise their use.

#include <cstdint>

bool MRAA_I2C_Library_Init();
bool MRAA_I2C_Library_Exit();
bool MRAA_I2C_ConnectToMraaI2C();
bool MRAA_I2C_WriteI2C(uint32_t WriteDataLength, uint8_t* WriteData);
// True only when all ReadDataLength bytes arrived.
bool MRAA_I2C_ReadI2C(uint32_t ReadDataLength, uint8_t* ReadData);
