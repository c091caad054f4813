/*
 * The record through which a runtime hands JPEG frames to its HTTP outputs,
 * and the functions that prepare and start one HTTP output per stream port.
 *
 * Plain C, so the runtimes (C++) and the HTTP server share one layout.
 */
#ifndef BRONTAL_VIDEO_STREAM_OUTPUT_HTTP_H
#define BRONTAL_VIDEO_STREAM_OUTPUT_HTTP_H

#include <linux/videodev2.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_INPUT_PLUGINS 10
#define MAX_OUTPUT_PLUGINS 10
#define MAX_PLUGIN_ARGUMENTS 32

/* First stream port; stream i is served on STREAM_BASE_PORT + i. */
#define STREAM_BASE_PORT 8080

typedef struct _globals globals;

typedef struct _control {
    struct v4l2_queryctrl ctrl;
    int value;
    struct v4l2_querymenu *menuitems;
    int class_id;
    int group;
} control;

typedef struct _input_resolution {
    unsigned int width;
    unsigned int height;
} input_resolution;

typedef struct _input_format {
    struct v4l2_fmtdesc format;
    input_resolution *supportedResolutions;
    int resolutionCount;
    int currentResolution;
} input_format;

typedef struct _input_parameter {
    int id;
    char *parameters;
    int argc;
    char *argv[MAX_PLUGIN_ARGUMENTS];
    globals *global;
} input_parameter;

typedef struct _output_parameter {
    int id;
    char *parameters;
    int argc;
    char *argv[MAX_PLUGIN_ARGUMENTS];
    globals *global;
} output_parameter;

typedef int (*plugin_cmd_fn)(int plugin, unsigned int control_id, unsigned int group, int value,
                             char *value_string);

/* How many frames before the current one a slot keeps while stream clients
 * are connected: a client's thread may fall this many frames behind (busy
 * writing, or not scheduled on a loaded machine) and still send every frame. */
#define INPUT_PAST_FRAMES 8

/* A frame kept after a newer one was handed over. */
typedef struct _past_frame {
    unsigned char *buf;
    size_t capacity;
    int size;
    struct timeval timestamp;
    unsigned long long seq;
} past_frame;

/* One input slot: the current JPEG frame of one stream. */
typedef struct _input {
    char *plugin;
    char *name;
    void *handle;
    input_parameter param;
    control *in_parameters;
    int parametercount;
    struct v4l2_jpegcompression jpegcomp;

    /* db guards buf, size, capacity, timestamp, seq, waiting, readers and
     * past. A zero-filled mutex and condition are the default-initialised ones. */
    pthread_mutex_t db;
    pthread_cond_t db_update;
    unsigned char *buf;
    int size;
    struct timeval timestamp;

    input_format *in_formats;
    int formatCount;
    int currentFormat;
    void *context;

    int (*init)(input_parameter *, int id);
    int (*stop)(int id);
    int (*run)(int id);
    plugin_cmd_fn cmd;

    /* Bytes allocated at buf; size never exceeds it. */
    size_t capacity;
    /* Counts the frames handed over; a reader waits until it changes, so a
     * spurious wake-up neither resends a frame nor sends one before the first. */
    unsigned long long seq;
    /* Readers waiting for a frame not yet handed over (a hand-over serves
     * them all and resets it). */
    int waiting;
    /* Stream clients connected to the slot. With none of them and nobody
     * waiting, a hand-over copies nothing. */
    int readers;
    /* While readers are connected, the frames handed over before the current
     * one: frame seq s (seq - INPUT_PAST_FRAMES <= s < seq) is at
     * past[s % INPUT_PAST_FRAMES]. A stream client sends them in order. */
    past_frame past[INPUT_PAST_FRAMES];
} input;

/* One HTTP output (port STREAM_BASE_PORT + index). */
typedef struct _output {
    char *plugin;
    char *name;
    void *handle;
    output_parameter param;
    control *out_parameters;
    int parametercount;
    int (*init)(output_parameter *param, int id);
    int (*stop)(int id);
    int (*run)(int id);
    plugin_cmd_fn cmd;
} output;

struct _globals {
    int stop;
    input in[MAX_INPUT_PLUGINS];
    int incnt;
    output out[MAX_OUTPUT_PLUGINS];
    int outcnt;
};

enum _cmd_dest { Dest_Input = 0, Dest_Output = 1, Dest_Program = 2 };

/* Prepares output `id` of param->global to listen on http_port. Returns 0, or
 * 1 after printing the help text for a bad option or index. */
int output_init(output_parameter *param, int id, int http_port);
/* Starts the detached listening thread of output `id`. Returns 0. */
int output_run(int id);
/* Cancels the listening thread of output `id`; client threads go on. */
int output_stop(int id);
int output_cmd(int plugin, unsigned int control_id, unsigned int group, int value);
void help(void);
void reset_getopt(void);

/*
 * Feeding, as both runtimes do it.
 *
 * output_setup_streams: for stream i in 0..count-1 sets incnt to 1, fills
 * output i's parameter, initialises and runs output i on port
 * STREAM_BASE_PORT + i, and gives slot i its format descriptor and a
 * zero-filled frame buffer of `bytes` bytes. Returns 0, or -1 when an
 * argument is out of range or memory runs out (the ports started so far stay).
 *
 * input_wants_frame: 1 while a stream client is connected to the slot or a
 * snapshot request waits on it, else 0; a feeder may skip encoding then.
 *
 * input_put_frame: makes `size` bytes of `jpeg` (encoded by the caller,
 * outside any lock) the slot's current frame and wakes its readers. Holds the
 * slot's lock for one copy; the previous frame moves to the slot's past
 * frames, and a frame longer than the buffer it lands in grows it. With no
 * stream client and no waiting reader nothing is copied. Returns 0, or -1 for
 * a bad argument or when a larger buffer cannot be had (nothing changes).
 */
int output_setup_streams(globals *global, int count, size_t bytes);
/*
 * output_set_client_limit: how many clients each stream port set up from now
 * on serves at once (each costs a thread and a descriptor); limit <= 0 means
 * the default. A client beyond it is closed at once, and a burst of such
 * refusals is reported once. Called at set-up, before output_init.
 */
void output_set_client_limit(int limit);
int input_setup(globals *global, int slot, size_t bytes);
int input_wants_frame(globals *global, int slot);
int input_put_frame(globals *global, int slot, const unsigned char *jpeg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
