#ifndef BRONTAL_PLATFORM_MRAA_H
#define BRONTAL_PLATFORM_MRAA_H
/*
 * The board I/O calls that the peripherals make: initialisation, GPIO
 * outputs, PWM outputs (with the board's polarity and enable-status
 * additions) and I2C transfers. This build drives the simulated board.
 *
 * Every call accepts a NULL context and then returns an error: -1 from the
 * calls that return a count or a status value, MRAA_ERROR_INVALID_HANDLE from
 * the others. A context is invalid after its close (I2C: stop) call.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MRAA_SUCCESS = 0,
    MRAA_ERROR_INVALID_PARAMETER = 1,
    MRAA_ERROR_INVALID_HANDLE = 2,
    MRAA_ERROR_INVALID_RESOURCE = 3,
    MRAA_ERROR_PLATFORM_NOT_INITIALISED = 4,
    MRAA_ERROR_UNSPECIFIED = 99 /* the device did not acknowledge */
} mraa_result_t;

typedef enum { MRAA_GPIO_OUT = 0, MRAA_GPIO_IN = 1 } mraa_gpio_dir_t;

typedef enum { MRAA_I2C_STD = 0, MRAA_I2C_FAST = 1, MRAA_I2C_HIGH = 2 } mraa_i2c_mode_t;

typedef struct mraa_gpio_handle* mraa_gpio_context;
typedef struct mraa_pwm_handle* mraa_pwm_context;
typedef struct mraa_i2c_handle* mraa_i2c_context;

/* Board set-up; calls before it initialise on demand. */
mraa_result_t mraa_init(void);
void mraa_deinit(void);

/* GPIO: pins 1 to 40 of the header. */
mraa_gpio_context mraa_gpio_init(int pin);
mraa_result_t mraa_gpio_dir(mraa_gpio_context dev, mraa_gpio_dir_t dir);
/* Any value other than 0 drives the pin high. */
mraa_result_t mraa_gpio_write(mraa_gpio_context dev, int value);
mraa_result_t mraa_gpio_close(mraa_gpio_context dev);

/* PWM. Duty cycles are fractions of the period, 0.0 to 1.0; others are refused. */
mraa_pwm_context mraa_pwm_init(int pin);
mraa_result_t mraa_pwm_polarity(mraa_pwm_context dev, int polarity); /* 0 normal, 1 inverted */
mraa_result_t mraa_pwm_period_us(mraa_pwm_context dev, int us);
mraa_result_t mraa_pwm_enable(mraa_pwm_context dev, int enable);
int mraa_pwm_enable_status(mraa_pwm_context dev); /* 1 enabled, 0 disabled, -1 error */
mraa_result_t mraa_pwm_write(mraa_pwm_context dev, float percentage);
float mraa_pwm_read(mraa_pwm_context dev); /* -1.0 on error */
mraa_result_t mraa_pwm_close(mraa_pwm_context dev);

/* I2C master on one bus; address is the 7-bit address of the device. */
mraa_i2c_context mraa_i2c_init(int bus);
mraa_result_t mraa_i2c_address(mraa_i2c_context dev, uint8_t address);
mraa_result_t mraa_i2c_frequency(mraa_i2c_context dev, mraa_i2c_mode_t mode);
mraa_result_t mraa_i2c_write(mraa_i2c_context dev, const uint8_t* data, int length);
/* The number of bytes read (fewer than asked when the device stopped early), -1 on error. */
int mraa_i2c_read(mraa_i2c_context dev, uint8_t* data, int length);
mraa_result_t mraa_i2c_stop(mraa_i2c_context dev);

#ifdef __cplusplus
}
#endif

#endif
