/*
 * Starts one HTTP stream server per output slot and passes JPEG frames from a producer to that
 * slot's clients. output_setup_streams drives the set-up for each slot in turn. output_init parses
 * the slot's options into its servers[] entry, output_run starts a detached server thread on that
 * entry, and input_setup allocates the slot's frame buffer. The producer then calls
 * input_wants_frame and input_put_frame. Under the slot's db mutex, input_put_frame rotates
 * buffers between the current frame and the past-frame ring, then broadcasts db_update to the
 * waiting readers.
 */
#define _GNU_SOURCE
#include "video_stream/output_http.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "httpd.h"

#define OUTPUT_PLUGIN_NAME "HTTP output plugin"

/* Indexed by output id. output_init fills the entry at param->id, and output_run passes that same
   entry to the server thread. */
context servers[MAX_OUTPUT_PLUGINS];

/* The client limit of the ports set up next; 0: the default. Written and read
 * on the set-up thread only. */
static int client_limit;

/* Both -5 and 0 store 0. Each later output_init reads this value, so set it before initialising
   the ports it should apply to. */
void output_set_client_limit(int limit)
{
    client_limit = limit > 0 ? limit : 0;
}

void help(void)
{
    fprintf(stderr,
            " ---------------------------------------------------------------\n"
            " Help for output plugin..: " OUTPUT_PLUGIN_NAME "\n"
            " ---------------------------------------------------------------\n"
            " The following parameters can be passed to this plugin:\n\n"
            " [-w | --www ]...........: folder that contains webpages in \n"
            "                           flat hierarchy (no subfolders)\n"
            " [-p | --port ]..........: TCP port for this HTTP server\n"
            " [-l ] --listen ]........: Listen on Hostname / IP\n"
            " [-c | --credentials ]...: ask for \"username:password\" on connect\n"
            " [-n | --nocommands ]....: disable execution of commands\n"
            " ---------------------------------------------------------------\n");
}

/* Setting optind to 0 makes glibc's getopt start a fresh scan. Each output_init then parses its
   own argv from the start instead of resuming where an earlier call stopped. */
void reset_getopt(void)
{
    optind = 0;
}

int output_init(output_parameter *param, int id, int http_port)
{
    /* The port is kept in network byte order from here on, and the report converts it back with
       ntohs. */
    int port = htons((unsigned short)http_port);
    char *hostname = NULL;
    char *credentials = NULL;
    char *www_folder = NULL;
    char nocommands = 0;

    /* A write to a client that has gone away now fails with an error instead of ending the
       process. */
    signal(SIGPIPE, SIG_IGN);

    /* Both ids index arrays of MAX_OUTPUT_PLUGINS entries, and argc bounds argv, so each is
       checked before any use. */
    if (param == NULL || param->id < 0 || param->id >= MAX_OUTPUT_PLUGINS || id < 0 ||
        id >= MAX_OUTPUT_PLUGINS || param->argc < 0 || param->argc > MAX_PLUGIN_ARGUMENTS) {
        help();
        return 1;
    }

    /* getopt skips argv[0] and uses it in its error messages. */
    param->argv[0] = (char *)OUTPUT_PLUGIN_NAME;
    reset_getopt();
    for (;;) {
        /* Each setting appears twice, as short and long name at adjacent indexes, so the switch
           maps index pairs to one setting. getopt_long_only also accepts single-dash forms such as
           -port. */
        static const struct option long_options[] = {
            {"h", no_argument, 0, 0},           {"help", no_argument, 0, 0},
            {"p", required_argument, 0, 0},     {"port", required_argument, 0, 0},
            {"l", required_argument, 0, 0},     {"listen", required_argument, 0, 0},
            {"c", required_argument, 0, 0},     {"credentials", required_argument, 0, 0},
            {"w", required_argument, 0, 0},     {"www", required_argument, 0, 0},
            {"n", no_argument, 0, 0},           {"nocommands", no_argument, 0, 0},
            {0, 0, 0, 0}};
        int option_index = 0;
        /* With no arguments getopt is never called, and the defaults stand. */
        int c = param->argc > 0
                    ? getopt_long_only(param->argc, param->argv, "", long_options, &option_index)
                    : -1;
        if (c == -1) {
            break;
        }
        /* Unknown options and missing arguments both return '?'. The call fails before the context
           is touched. */
        if (c == '?') {
            help();
            return 1;
        }
        switch (option_index) {
        case 0:
        case 1:
            help();
            return 1;
        case 2:
        case 3:
            port = htons((unsigned short)atoi(optarg));
            break;
        case 4:
        case 5:
            hostname = strdup(optarg);
            break;
        case 6:
        case 7:
            credentials = strdup(optarg);
            break;
        case 8:
        case 9: {
            /* Two extra bytes hold the terminator and a possible slash. For example, "www" (len 3)
               is copied into 5 bytes and becomes "www/", "www/" stays as it is, and an empty
               string becomes "/". */
            size_t len = strlen(optarg);
            www_folder = malloc(len + 2);
            /* If allocation fails, the folder stays NULL and is reported as disabled. */
            if (www_folder != NULL) {
                memcpy(www_folder, optarg, len + 1);
                if (len == 0 || optarg[len - 1] != '/') {
                    strcat(www_folder, "/");
                }
            }
            break;
        }
        /* Every entry has a null flag and val 0, so getopt returns 0 for each, and cases 0 to 9
           leave only indexes 10 and 11 here. */
        default:
            nocommands = 1;
            break;
        }
    }

    /* The context is picked by param->id, but the name below is stored at out[id].
       output_setup_streams passes the same value for both. */
    context *pc = &servers[param->id];
    pc->id = param->id;
    pc->pglobal = param->global;
    pc->conf.port = port;
    pc->conf.hostname = hostname;
    pc->conf.credentials = credentials;
    pc->conf.www_folder = www_folder;
    pc->conf.nocommands = nocommands;
    httpd_set_client_limit(pc, client_limit);
    httpd_set_globals(param->global);

    stream_report("www-folder-path......: %s\n", www_folder == NULL ? "disabled" : www_folder);
    stream_report("HTTP TCP port........: %d\n", ntohs((unsigned short)port));
    stream_report("HTTP Listen Address..: %s\n", hostname == NULL ? "(null)" : hostname);
    /* Only whether they are set: the secret itself never reaches a log. */
    stream_report("username:password....: %s\n", credentials == NULL ? "disabled" : "enabled");
    stream_report("commands.............: %s\n", nocommands ? "disabled" : "enabled");

    if (param->global != NULL) {
        param->global->out[id].name = strdup(OUTPUT_PLUGIN_NAME);
    }
    return 0;
}

/* The thread receives the servers entry, so output_init must have filled it first. The thread is
   detached, so output_stop can only cancel it. The result is 0 whether or not the thread was
   created. */
int output_run(int id)
{
    if (id < 0 || id >= MAX_OUTPUT_PLUGINS) {
        return 0;
    }
    if (pthread_create(&servers[id].threadID, NULL, server_thread, &servers[id]) == 0) {
        pthread_detach(servers[id].threadID);
    }
    return 0;
}

/* This acts on the threadID stored by output_run, so it applies only to ids that output_run has
   started. */
int output_stop(int id)
{
    if (id >= 0 && id < MAX_OUTPUT_PLUGINS) {
        pthread_cancel(servers[id].threadID);
    }
    return 0;
}

/* Controls are not handled: every argument is ignored and 0 is returned. */
int output_cmd(int plugin, unsigned int control_id, unsigned int group, int value)
{
    (void)plugin;
    (void)control_id;
    (void)group;
    (void)value;
    return 0;
}

/* Both buffers are allocated outside the lock and then swapped in under db, with the old ones
   freed. If either allocation fails, the slot is left as it was and -1 is returned. */
int input_setup(globals *global, int slot, size_t bytes)
{
    if (global == NULL || slot < 0 || slot >= MAX_INPUT_PLUGINS || bytes == 0 || bytes > INT_MAX) {
        return -1;
    }
    input *in = &global->in[slot];
    input_format *format = calloc(1, sizeof(*format));
    unsigned char *buf = calloc(1, bytes);
    if (format == NULL || buf == NULL) {
        free(format);
        free(buf);
        return -1;
    }
    format->format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    pthread_mutex_lock(&in->db);
    free(in->in_formats);
    free(in->buf);
    in->in_formats = format;
    in->buf = buf;
    in->capacity = bytes;
    in->size = 0;
    pthread_mutex_unlock(&in->db);
    return 0;
}

int output_setup_streams(globals *global, int count, size_t bytes)
{
    /* count indexes both out[] and in[], so it is bounded by both limits. */
    if (global == NULL || count < 0 || count > MAX_OUTPUT_PLUGINS || count > MAX_INPUT_PLUGINS) {
        return -1;
    }
    /* Once, before any port serves: client threads read it. */
    if (count > 0) {
        global->incnt = 1;
    }
    for (int i = 0; i < count; ++i) {
        global->out[i].param.id = i;
        global->out[i].param.global = global;
        /* Slot i serves on STREAM_BASE_PORT + i; for example, slot 2 uses base + 2. output_init's
           result is not checked. */
        output_init(&global->out[i].param, i, STREAM_BASE_PORT + i);
        output_run(i);
        /* The slot's buffer is set up after its server thread has started. A failure here ends the
           loop and leaves the earlier ports running. */
        if (input_setup(global, i, bytes) != 0) {
            return -1;
        }
    }
    return 0;
}

/* Lets the producer skip encoding when no one is waiting or reading. The answer may be stale once
   the lock is released, which is why input_put_frame checks again. */
int input_wants_frame(globals *global, int slot)
{
    if (global == NULL || slot < 0 || slot >= MAX_INPUT_PLUGINS) {
        return 0;
    }
    input *in = &global->in[slot];
    pthread_mutex_lock(&in->db);
    int wanted = in->waiting > 0 || in->readers > 0;
    pthread_mutex_unlock(&in->db);
    return wanted;
}

/* With no waiting reader and no reader, the frame is dropped and 0 is returned. If the buffer
   cannot grow, -1 is returned and the slot is unchanged. */
int input_put_frame(globals *global, int slot, const unsigned char *jpeg, size_t size)
{
    if (global == NULL || slot < 0 || slot >= MAX_INPUT_PLUGINS || jpeg == NULL || size == 0 ||
        size > INT_MAX) {
        return -1;
    }
    input *in = &global->in[slot];
    int result = 0;
    int woken = 0;
    pthread_mutex_lock(&in->db);
    if (in->waiting > 0 || in->readers > 0) {
        /* The current frame moves to the past, and the new one lands in the
         * buffer of the oldest past frame, which it replaces. */
        past_frame *old = &in->past[in->seq % INPUT_PAST_FRAMES];
        unsigned char *target = old->buf;
        size_t target_capacity = old->capacity;
        if (size > target_capacity) {
            /* A noisy frame can encode larger than the raw image: grow, with
             * room for the next frames' small changes of size, and change
             * nothing if that is impossible. */
            size_t grown = size + size / 4;
            unsigned char *bigger = malloc(grown);
            if (bigger == NULL) {
                result = -1;
            } else {
                free(target);
                target = bigger;
                target_capacity = grown;
            }
        }
        if (result == 0) {
            /* Buffers only change owners between the slot and the ring, so a frame that fits needs
               no allocation. */
            old->buf = in->buf;
            old->capacity = in->capacity;
            old->size = in->size;
            old->timestamp = in->timestamp;
            old->seq = in->seq;
            memcpy(target, jpeg, size);
            in->buf = target;
            in->capacity = target_capacity;
            in->size = (int)size;
            /* Readers compare seq against the last value they saw to detect a new frame. */
            in->seq++;
            /* Every waiting reader gets this frame; none waits any longer. */
            in->waiting = 0;
            woken = 1;
        }
    }
    pthread_mutex_unlock(&in->db);
    /* Readers wait on the sequence number, so waking them after the unlock
     * is safe, and they do not wake only to block on the feeder's lock. */
    if (woken) {
        pthread_cond_broadcast(&in->db_update);
    }
    return result;
}
