/*
 * The small HTTP/1.0 server of one stream port: multipart JPEG stream,
 * snapshots, JSON status documents and numbered commands. Every reply
 * closes its connection.
 */
#ifndef BRONTAL_VIDEO_STREAM_HTTPD_H
#define BRONTAL_VIDEO_STREAM_HTTPD_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include "video_stream/output_http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IO_BUFFER 256
#define BUFFER_SIZE 1024
#define MAX_SD_LEN 50
#define BOUNDARY "boundarydonotcross"

/* Clients one port serves at once when set-up names no limit: each costs a
 * thread and a descriptor. */
#define HTTPD_DEFAULT_CLIENT_LIMIT 64
/* Refusals further apart than this start a new burst, reported once. */
#define HTTPD_REFUSAL_BURST_GAP_S 5

/* The five header lines every reply carries. */
#define STD_HEADER                                                                                 \
    "Connection: close\r\n"                                                                        \
    "Server: Brontal-Video/0.2\r\n"                                                                \
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n" \
    "Pragma: no-cache\r\n"                                                                         \
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"

typedef enum _answer_t {
    A_UNKNOWN = 0,
    A_SNAPSHOT = 1,
    A_STREAM = 3,
    A_COMMAND = 5,
    A_FILE = 6,
    A_CGI = 7,
    A_TAKE = 8,
    A_INPUT_JSON = 9,
    A_OUTPUT_JSON = 10,
    A_PROGRAM_JSON = 11
} answer_t;

typedef struct _request {
    answer_t type;
    char *parameter;
    char *client;
    char *credentials;
    char *query_string;
} request;

typedef struct _iobuffer {
    int level;
    char buffer[IO_BUFFER];
} iobuffer;

typedef struct _config {
    int port; /* network byte order */
    char *hostname;
    char *credentials;
    char *www_folder;
    char nocommands;
} config;

typedef struct _context {
    int sd[MAX_SD_LEN];
    /* Written once by the listening thread with a release store after sd[]
     * holds the sockets; other threads read it with an acquire load. */
    int sd_len;
    int id;
    globals *pglobal;
    pthread_t threadID;
    config conf;

    /* clients_mtx (zero-filled: the default mutex) guards the fields below:
     * the client threads running, the most allowed at once, and the
     * refusals (count and time of the last one, on the monotonic clock). */
    pthread_mutex_t clients_mtx;
    int clients;
    int client_limit;
    unsigned long refused;
    struct timespec last_refusal;
} context;

typedef struct _cfd {
    context *pc;
    int fd;
    int id;
} cfd;

extern context servers[MAX_OUTPUT_PLUGINS];

/* Makes `global` the record that the request handlers read (null: no
 * change). Called at set-up, before the port's listening thread starts. */
void httpd_set_globals(globals *global);
/* Sets how many clients the port of `pc` serves at once; limit <= 0 means
 * HTTPD_DEFAULT_CLIENT_LIMIT. */
void httpd_set_client_limit(context *pc, int limit);

void *server_thread(void *arg);
void server_cleanup(void *arg);
void *client_thread(void *arg);

void send_snapshot(cfd *context_fd, int input_number);
void send_stream(cfd *context_fd, int input_number);
int send_error(int fd, int which, const char *message);
void command(int id, int fd, char *parameter);
int send_input_JSON(int fd, int input_number);
int send_output_JSON(int fd, int input_number);
int send_program_JSON(int fd);
void send_file(int id, int fd, char *parameter);
void execute_cgi(int id, int fd, char *parameter, char *query_string);

int _read(int fd, iobuffer *iobuf, void *buffer, size_t len, int timeout);
int _readline(int fd, iobuffer *iobuf, void *buffer, size_t len, int timeout);
int unescape(char *string);
int hex_char_to_int(char in);
void init_iobuffer(iobuffer *iobuf);
void init_request(request *req);
void free_request(request *req);

/* Reports a message: to standard error after " o: " and to the system log at
 * LOG_INFO. */
void stream_report(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Ends the process from any thread: flushes standard streams, then _exit, so
 * no static destructor runs under live threads. */
void stream_exit(int status) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
