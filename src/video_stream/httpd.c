/*
 * Serves camera frames over HTTP, as single JPEG snapshots or as endless multipart streams, plus a
 * few JSON and command requests. Each server_thread opens listening sockets for its port and polls
 * them. Each accepted connection gets a place under the port's client limit from admit_client and
 * is then handed to a detached client_thread. That thread reads the request line and headers
 * through an iobuffer, classifies the request, checks credentials and plug-in numbers, and
 * dispatches it. Frames come from the input slots of the shared globals record, which
 * httpd_set_globals must publish before any listening thread starts; its stop flag ends the stream
 * loops and the accept loop.
 */
#define _GNU_SOURCE
#include "httpd.h"

#include "core/console_line.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* The record that the request handlers read; all contexts of a process point
 * to the same one. Set at set-up, before a listening thread starts, and read
 * by every client thread: atomic, so a port set up while others serve is no
 * data race. */
static globals *pglobal;

void httpd_set_globals(globals *global)
{
    /* A NULL argument is ignored, so a record already published stays in place. */
    if (global != NULL) {
        /* The release store pairs with the acquire load in record(): fields filled in before this
           call are visible to any thread that loads the pointer. */
        __atomic_store_n(&pglobal, global, __ATOMIC_RELEASE);
    }
}

static globals *record(void)
{
    /* Every reader in this file goes through this acquire load instead of touching pglobal
       directly. */
    return __atomic_load_n(&pglobal, __ATOMIC_ACQUIRE);
}

/* These sets are used with strspn: a request field is cut at its first character outside the set.
   PARAMETER_CHARS keeps '%' so escapes survive until unescape; FILE_CHARS lacks '?', so a query
   never becomes part of a file name. */
static const char PARAMETER_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-=&1234567890%./";
static const char FILE_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-1234567890";
static const char QUERY_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-1234567890=&";
static const char COMMAND_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_1234567890";
/* '-' may appear anywhere in the run, but strtoll accepts a sign only at the front, so "5-3"
   parses as 5. */
static const char NUMBER_CHARS[] = "-1234567890";
static const char UNESCAPE_FAILED[] = "could not properly unescape command parameter string";

void stream_report(const char *format, ...)
{
    /* A va_list can be consumed only once, so it is started again for syslog after the stderr
       copy. */
    va_list args;
    va_start(args, format);
    fputs(" o: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    va_start(args, format);
    vsyslog(LOG_INFO, format, args);
    va_end(args);
}

void stream_exit(int status)
{
    /* _exit skips stdio flushing and atexit handlers, hence the explicit flushes; the whole
       process ends, not just the calling thread. */
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

/* Writes all of `len` bytes; 0 on success, -1 with errno set. */
static int write_all(int fd, const void *data, size_t len)
{
    const char *p = data;
    while (len > 0) {
        /* MSG_NOSIGNAL makes a peer that has closed give EPIPE here instead of raising SIGPIPE; a
           partial send resumes from the first unsent byte. */
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Best-effort write of a text; the number of bytes written, or -1. */
static int write_text(int fd, const char *text)
{
    size_t len = strlen(text);
    /* The length comes back as int so that callers can test for a negative result. */
    return write_all(fd, text, len) == 0 ? (int)len : -1;
}

static char *strdup_or_exit(const char *text, size_t len)
{
    /* Copies at most len bytes and always terminates the copy; running out of memory ends the
       process. */
    char *copy = strndup(text, len);
    if (copy == NULL) {
        fprintf(stderr, "could not allocate memory\n");
        stream_exit(EXIT_FAILURE);
    }
    return copy;
}

void init_iobuffer(iobuffer *iobuf)
{
    /* Level 0 means empty; the unread bytes always sit at the end of buffer, as _read lays them
       out. */
    memset(iobuf->buffer, 0, sizeof(iobuf->buffer));
    iobuf->level = 0;
}

void init_request(request *req)
{
    req->type = A_UNKNOWN;
    req->parameter = NULL;
    req->client = NULL;
    req->credentials = NULL;
    req->query_string = NULL;
}

void free_request(request *req)
{
    free(req->parameter);
    free(req->client);
    free(req->credentials);
    free(req->query_string);
    /* Resetting the fields to NULL makes a second free_request on the same request harmless. */
    init_request(req);
}

/* Fills exactly len bytes unless the wait fails. It returns len when full, the count so far
   (possibly 0) when timeout seconds pass with nothing to read, and -1 on a poll error, end of file
   or read error. In the last case any bytes already copied are given up. The output is zeroed
   first, so a short result is followed by zero bytes. */
int _read(int fd, iobuffer *iobuf, void *buffer, size_t len, int timeout)
{
    size_t copied = 0;
    char *out = buffer;
    memset(buffer, 0, len);
    for (;;) {
        size_t want = len - copied;
        size_t take = (size_t)iobuf->level < want ? (size_t)iobuf->level : want;
        /* The unread bytes are the last `level` of the buffer. For example, after a read of n
           bytes, taking k leaves level n-k, and the next byte is at IO_BUFFER-(n-k). */
        memcpy(out + copied, iobuf->buffer + IO_BUFFER - iobuf->level, take);
        iobuf->level -= (int)take;
        copied += take;
        if (copied == len) {
            return (int)len;
        }

        /* poll, not select: the descriptor may lie above FD_SETSIZE, and a
         * failed wait concerns only this connection. */
        struct pollfd pfd = {fd, POLLIN, 0};
        /* The timeout is in seconds; poll takes milliseconds. */
        int rc = poll(&pfd, 1, timeout * 1000);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (rc == 0) {
            return (int)copied;
        }

        /* The buffer is only refilled once every buffered byte has been consumed, so nothing
           unread is lost by clearing it. */
        init_iobuffer(iobuf);
        ssize_t n = read(fd, iobuf->buffer, IO_BUFFER);
        if (n <= 0) {
            return -1;
        }
        /* Moves the fresh bytes from the front to the end to keep the layout. memmove is needed
           because the two regions overlap when n exceeds half of IO_BUFFER. */
        memmove(iobuf->buffer + IO_BUFFER - n, iobuf->buffer, (size_t)n);
        iobuf->level = (int)n;
    }
}

/* Reads one byte at a time through _read and keeps the '\n' in the result. It stops after that
   byte or after len bytes and returns the count. A timeout on any byte counts as failure here,
   since _read then returns 0. */
int _readline(int fd, iobuffer *iobuf, void *buffer, size_t len, int timeout)
{
    char *out = buffer;
    size_t i = 0;
    memset(buffer, 0, len);
    while (i < len) {
        char c = '\0';
        if (_read(fd, iobuf, &c, 1, timeout) <= 0) {
            return -1;
        }
        out[i++] = c;
        if (c == '\n') {
            break;
        }
    }
    return (int)i;
}

int hex_char_to_int(char in)
{
    if (in >= '0' && in <= '9') {
        return in - '0';
    }
    if (in >= 'a' && in <= 'f') {
        return in - 'a' + 10;
    }
    if (in >= 'A' && in <= 'F') {
        return in - 'A' + 10;
    }
    return -1;
}

/* Decodes %XX escapes in place; dst never gets ahead of src, so no unread byte is overwritten. For
   example, "a%2Fb" becomes "a/b". A '%' without two hex digits after it fails the whole string. */
int unescape(char *string)
{
    char *src = string;
    char *dst = string;
    while (*src != '\0') {
        if (*src == '%') {
            int high = hex_char_to_int(src[1]);
            /* When src[1] is the terminator, src[2] would lie past the string, so it is read only
               after the first digit proved valid. */
            int low = high < 0 ? -1 : hex_char_to_int(src[2]);
            if (high < 0 || low < 0) {
                return -1;
            }
            *dst++ = (char)(high * 16 + low);
            src += 3;
        } else {
            *dst++ = *src++;
        }
    }
    *dst = '\0';
    return 0;
}

/* Decodes Base64 in place up to the first character outside the alphabet;
 * the result is a C string. */
static void decode_base64(char *data)
{
    /* Each alphabet character adds 6 bits to acc. Once 8 or more bits are pending, the top 8 of
       them become one output byte. Four characters give 24 bits, so three bytes; two characters
       give 12 bits, so one byte, and 4 bits are dropped. Padding '=' and the header's trailing CR
       end the loop. The output can never overtake the input, because each byte needs at least one
       character. Higher bits shifted out of the unsigned acc are discarded and never used. */
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned int acc = 0;
    int bits = 0;
    char *out = data;
    for (const char *in = data; *in != '\0'; ++in) {
        const char *pos = strchr(alphabet, *in);
        if (pos == NULL) {
            break;
        }
        acc = (acc << 6) | (unsigned int)(pos - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = (char)((acc >> bits) & 0xff);
        }
    }
    *out = '\0';
}

/* Compares without an early exit, so the time taken does not tell how much
 * of a guess was right. */
static int credentials_match(const char *expected, const char *given)
{
    if (given == NULL) {
        return 0;
    }
    size_t le = strlen(expected);
    size_t lg = strlen(given);
    /* A length mismatch already fails the match, yet the loop still runs over the expected length.
       When given is shorter, its index falls back to 0, so no byte past its end is read, and the
       time taken depends only on the expected text. */
    unsigned char diff = le != lg;
    for (size_t i = 0; i < le; ++i) {
        diff |= (unsigned char)(expected[i] ^ given[i < lg ? i : 0]);
    }
    return diff == 0;
}

/* Unknown codes are answered as 501. A 401 also carries a WWW-Authenticate Basic header so that
   clients ask for credentials. The message follows the body, and the whole reply is cut to fit the
   buffer. Returns the bytes written or -1. */
int send_error(int fd, int which, const char *message)
{
    const char *status;
    const char *body;
    switch (which) {
    case 400:
        status = "400 Bad Request";
        body = "400: Not Found!";
        break;
    case 401:
        status = "401 Unauthorized";
        body = "401: Not Authenticated!";
        break;
    case 403:
        status = "403 Forbidden";
        body = "403: Forbidden!";
        break;
    case 404:
        status = "404 Not Found";
        body = "404: Not Found!";
        break;
    case 500:
        status = "500 Internal Server Error";
        body = "500: Internal Server Error!";
        break;
    default:
        status = "501 Not Implemented";
        body = "501: Not Implemented!";
        break;
    }
    char buffer[BUFFER_SIZE * 2];
    snprintf(buffer, sizeof(buffer),
             "HTTP/1.0 %s\r\n"
             "Content-type: text/plain\r\n" STD_HEADER "%s"
             "\r\n"
             "%s\r\n"
             "%s",
             status, which == 401 ? "WWW-Authenticate: Basic realm=\"Brontal-Video\"\r\n" : "", body,
             message == NULL ? "" : message);
    return write_text(fd, buffer);
}

/* The seq of the slot's current frame. */
static unsigned long long current_seq(input *in)
{
    pthread_mutex_lock(&in->db);
    /* Read under the slot's lock so the value is consistent with whatever the producer updates
       together with it. */
    unsigned long long seq = in->seq;
    pthread_mutex_unlock(&in->db);
    return seq;
}

/* Under the slot's lock: the frame after `last` if the slot still keeps it,
 * else the current one (a reader that fell further behind goes on from the
 * live picture). */
static void frame_after(input *in, unsigned long long last, const unsigned char **data, size_t *size,
                        struct timeval *timestamp, unsigned long long *seq)
{
    /* The past frames form a ring indexed by seq modulo INPUT_PAST_FRAMES; an entry counts only if
       its own seq still matches. If INPUT_PAST_FRAMES were 8 and the current seq were 20, last 15
       gives next 16 and a distance of 4, so past[0] is used if it still holds 16. Last 5 gives
       next 6, a distance of 14, so frame 20 is sent instead. A next above the current seq wraps
       the unsigned distance to a huge value and also falls back to the current frame. */
    unsigned long long next = last + 1;
    if (next != in->seq && in->seq - next <= INPUT_PAST_FRAMES) {
        const past_frame *p = &in->past[next % INPUT_PAST_FRAMES];
        if (p->seq == next && p->buf != NULL) {
            *data = p->buf;
            *size = (size_t)p->size;
            *timestamp = p->timestamp;
            *seq = next;
            return;
        }
    }
    *data = in->buf;
    *size = (size_t)in->size;
    *timestamp = in->timestamp;
    *seq = in->seq;
}

/*
 * Waits under the slot's lock until a frame newer than *last was handed over
 * and copies the one after *last (see frame_after) into *buffer, growing it to
 * the frame size + headroom when too small; *last becomes that frame's seq.
 * The lock is held for the copy only: a buffer is allocated with the lock
 * released (the frame is then chosen again, never an older one).
 * Returns the frame size, -1 when memory runs out, -2 on stop.
 */
static int take_frame_after(input *in, unsigned long long *last, unsigned char **buffer, size_t *capacity,
                            size_t headroom, struct timeval *timestamp)
{
    pthread_mutex_lock(&in->db);
    if (in->seq == *last) {
        /* Only a reader that really has to wait is counted in waiting. */
        in->waiting++;
        while (in->seq == *last && !record()->stop) {
            pthread_cond_wait(&in->db_update, &in->db);
        }
        if (in->seq == *last) {
            /* Stopped: still counted as waiting, since no hand-over reset it. */
            in->waiting--;
            pthread_mutex_unlock(&in->db);
            return -2;
        }
    }
    for (;;) {
        const unsigned char *data;
        size_t size;
        struct timeval when;
        unsigned long long seq;
        frame_after(in, *last, &data, &size, &when, &seq);
        /* The copy happens only into a buffer that is already big enough, so the lock is never
           held across malloc. */
        if (*buffer != NULL && size <= *capacity) {
            memcpy(*buffer, data, size);
            *timestamp = when;
            *last = seq;
            pthread_mutex_unlock(&in->db);
            return (int)size;
        }
        pthread_mutex_unlock(&in->db);
        /* The old contents need not survive, because the frame is copied again after relocking.
           That frame may be newer and larger still, in which case the loop grows the buffer again;
           the headroom makes repeats rare. */
        free(*buffer);
        *buffer = malloc(size + headroom);
        *capacity = *buffer == NULL ? 0 : size + headroom;
        if (*buffer == NULL) {
            return -1;
        }
        pthread_mutex_lock(&in->db);
    }
}

void send_snapshot(cfd *context_fd, int input_number)
{
    unsigned char *frame = NULL;
    size_t capacity = 0;
    struct timeval timestamp;
    input *in = &record()->in[input_number];
    /* Starting from the current seq makes the snapshot wait for the next frame handed over, not
       resend the one already in the slot. */
    unsigned long long last = current_seq(in);
    int size = take_frame_after(in, &last, &frame, &capacity, 1, &timestamp);
    /* On a stop (-2), nothing is sent and the connection is simply closed by the caller. */
    if (size < 0) {
        free(frame);
        if (size == -1) {
            send_error(context_fd->fd, 500, "not enough memory");
        }
        return;
    }
    char header[BUFFER_SIZE];
    /* The timestamp is seconds and microseconds padded to six digits: tv_sec 12 with tv_usec 3400
       gives "12.003400". */
    snprintf(header, sizeof(header),
             "HTTP/1.0 200 OK\r\n"
             "Access-Control-Allow-Origin: *\r\n" STD_HEADER "Content-type: image/jpeg\r\n"
             "X-Timestamp: %ld.%06ld\r\n"
             "\r\n",
             (long)timestamp.tv_sec, (long)timestamp.tv_usec);
    /* The body goes out only after the whole header was sent; a failed body write needs no
       handling, since the connection is closed next either way. */
    if (write_text(context_fd->fd, header) >= 0) {
        write_all(context_fd->fd, frame, (size_t)size);
    }
    free(frame);
}

void send_stream(cfd *context_fd, int input_number)
{
    int fd = context_fd->fd;
    if (write_text(fd, "HTTP/1.0 200 OK\r\n"
                       "Access-Control-Allow-Origin: *\r\n" STD_HEADER
                       "Content-Type: multipart/x-mixed-replace;boundary=" BOUNDARY "\r\n"
                       "\r\n"
                       "--" BOUNDARY "\r\n") < 0) {
        return;
    }

    globals *g = record();
    input *in = &g->in[input_number];
    unsigned char *frame = NULL;
    size_t capacity = 0;
    /* Connected, the client is sent every frame from the next one on, in
     * order, as long as it stays within the slot's past frames. */
    pthread_mutex_lock(&in->db);
    /* The readers count covers the whole time this client is served, and every way out of the loop
       below reaches the decrement. */
    in->readers++;
    /* Starting from the current seq means the first part sent is the next frame handed over. */
    unsigned long long last = in->seq;
    pthread_mutex_unlock(&in->db);
    while (!g->stop) {
        struct timeval timestamp;
        /* The 10240 bytes of headroom let somewhat larger later frames reuse the same buffer
           without a new allocation. */
        int size = take_frame_after(in, &last, &frame, &capacity, 10240, &timestamp);
        if (size < 0) {
            if (size == -1) {
                send_error(fd, 500, "not enough memory");
            }
            break;
        }
        char header[BUFFER_SIZE];
        snprintf(header, sizeof(header),
                 "Content-Type: image/jpeg\r\n"
                 "Content-Length: %d\r\n"
                 "X-Timestamp: %ld.%06ld\r\n"
                 "\r\n",
                 size, (long)timestamp.tv_sec, (long)timestamp.tv_usec);
        if (write_text(fd, header) < 0) {
            break;
        }
        if (write_all(fd, frame, (size_t)size) < 0) {
            /* With MSG_NOSIGNAL in write_all, a client that hung up shows as EPIPE rather than a
               signal. */
            if (errno == EPIPE) {
                console_line("Connection closed by client (SIGPIPE).");
            } else {
                perror("Write error");
            }
            break;
        }
        if (write_text(fd, "\r\n--" BOUNDARY "\r\n") < 0) {
            break;
        }
    }
    pthread_mutex_lock(&in->db);
    in->readers--;
    pthread_mutex_unlock(&in->db);
    free(frame);
}

/* The decimal number in the run of "-0123456789" at `text`, clamped to int. */
static int parse_number(const char *text)
{
    /* The run is copied into a terminated buffer of at most 31 characters because text goes on
       past it. An empty run or a lone "-" gives 0, and values outside int are clamped:
       "12&value=3" gives 12, and "99999999999" gives INT_MAX. */
    size_t len = strspn(text, NUMBER_CHARS);
    char digits[32];
    if (len >= sizeof(digits)) {
        len = sizeof(digits) - 1;
    }
    memcpy(digits, text, len);
    digits[len] = '\0';
    long long value = strtoll(digits, NULL, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return (int)value;
}

static int parse_key(const char *parameter, const char *key)
{
    /* Takes the first match anywhere in the parameter string; a missing key gives 0. */
    const char *at = strstr(parameter, key);
    return at == NULL ? 0 : parse_number(at + strlen(key));
}

void command(int id, int fd, char *parameter)
{
    (void)id;
    /* The parameter is the text after "action=command", already unescaped, and it may be at most
       254 characters. */
    if (parameter == NULL || parameter[0] == '\0' || strlen(parameter) > 254) {
        send_error(fd, 400, "Parameter-string of command does not look valid.");
        return;
    }
    const char *at = strstr(parameter, "id=");
    if (at == NULL) {
        send_error(fd, 400,
                   "no GET variable \"id=...\" found, it is required to specify which command id to "
                   "execute");
        return;
    }
    at += strlen("id=");
    /* The command's name for the reply is the run of COMMAND_CHARS after "id="; the number given
       to the handler is parsed from the same place. */
    char *command_text = strndup(at, strspn(at, COMMAND_CHARS));
    if (command_text == NULL) {
        send_error(fd, 500, "could not allocate memory");
        fprintf(stderr, "could not allocate memory\n");
        syslog(LOG_INFO, "could not allocate memory\n");
        return;
    }
    int command_id = parse_number(at);
    int value = parse_key(parameter, "value=");
    int group = parse_key(parameter, "group=");
    int dest = parse_key(parameter, "dest=");
    int plugin = parse_key(parameter, "plugin=");

    globals *g = record();
    int result = 0;
    /* dest chooses the input or output table, and plugin indexes it within its count. With no such
       plug-in or no cmd handler, result stays 0. Dest_Program runs nothing. */
    switch (dest) {
    case Dest_Input:
        if (plugin >= 0 && plugin < g->incnt && g->in[plugin].cmd != NULL) {
            result = g->in[plugin].cmd(plugin, (unsigned int)command_id, (unsigned int)group, value, NULL);
        }
        break;
    case Dest_Output:
        if (plugin >= 0 && plugin < g->outcnt && g->out[plugin].cmd != NULL) {
            result = g->out[plugin].cmd(plugin, (unsigned int)command_id, (unsigned int)group, value, NULL);
        }
        break;
    case Dest_Program:
        break;
    default:
        fprintf(stderr, "Illegal command destination: %d\n", dest);
        break;
    }

    char buffer[BUFFER_SIZE];
    /* The reply body is "<id text>: <result>", for example "7: 0" when no handler ran. */
    snprintf(buffer, sizeof(buffer),
             "HTTP/1.0 200 OK\r\n"
             "Content-type: text/plain\r\n" STD_HEADER "\r\n"
             "%s: %d",
             command_text, result);
    write_text(fd, buffer);
    free(command_text);
}

#define JSON_HEADER                                        \
    "HTTP/1.0 200 OK\r\n"                                  \
    "Content-type: application/x-javascript\r\n" STD_HEADER \
    "\r\n"

int send_input_JSON(int fd, int input_number)
{
    (void)input_number;
    /* No slot of this system carries controls or formats. */
    return write_text(fd, JSON_HEADER "{\n\"controls\": [\n"
                                      "\n],\n"
                                      "\"formats\": [\n"
                                      "\n]\n}\n");
}

int send_output_JSON(int fd, int input_number)
{
    (void)input_number;
    /* Outputs never register controls here; the request is refused before
     * this as long as the output count is 0. */
    return write_text(fd, JSON_HEADER "{\n\"controls\": [\n"
                                      "\n]\n}\n");
}

static const char *text_or_empty(const char *text)
{
    return text == NULL ? "" : text;
}

/* Appends the program document's entries for `count` plug-ins. */
static size_t append_entries(const globals *g, char *buffer, size_t used, size_t size, int count, int is_input)
{
    /* snprintf returns the length it wanted, so used can pass size; the loop then stops. The
       return clamps used to size-1 so that the next snprintf still gets room for its terminator
       and the document is cut rather than overrun. */
    for (int i = 0; i < count && used < size; ++i) {
        const char *name = is_input ? g->in[i].name : g->out[i].name;
        const char *plugin = is_input ? g->in[i].plugin : g->out[i].plugin;
        int id = is_input ? g->in[i].param.id : g->out[i].param.id;
        const char *args = is_input ? g->in[i].param.parameters : g->out[i].param.parameters;
        int n = snprintf(buffer + used, size - used,
                         "{\n\"id\": \"%d\",\n\"name\": \"%s\",\n\"plugin\": \"%s\",\n\"args\": \"%s\"\n}%s",
                         id, text_or_empty(name), text_or_empty(plugin), text_or_empty(args),
                         i + 1 < count ? ", \n" : "\n");
        if (n < 0) {
            break;
        }
        used += (size_t)n;
    }
    return used < size ? used : size - 1;
}

int send_program_JSON(int fd)
{
    const globals *g = record();
    char buffer[BUFFER_SIZE * 16];
    size_t size = sizeof(buffer);
    size_t used = (size_t)snprintf(buffer, size, "%s", JSON_HEADER "{\n\"inputs\":[\n");
    used = append_entries(g, buffer, used, size, g->incnt, 1);
    used += (size_t)snprintf(buffer + used, size - used, "],\n\"outputs\":[\n");
    /* Clamped the same way as in append_entries, because this snprintf may also have been cut. */
    used = used < size ? used : size - 1;
    used = append_entries(g, buffer, used, size, g->outcnt, 0);
    snprintf(buffer + used, size - used, "]}\n");
    return write_text(fd, buffer);
}

void send_file(int id, int fd, char *parameter)
{
    (void)parameter;
    /* Serving files from a web folder is not part of this system. */
    if (servers[id].conf.www_folder == NULL) {
        send_error(fd, 501, "no www-folder configured");
    } else {
        send_error(fd, 501, "serving files is not supported");
    }
}

void execute_cgi(int id, int fd, char *parameter, char *query_string)
{
    (void)query_string;
    /* CGI requests get the same refusal as plain files; the query string is not used. */
    send_file(id, fd, parameter);
}

/* The suffix "_N" of a request line: the digit after the first "_". */
static int input_suffix(const char *line)
{
    /* Only one digit is read, so "_12" gives 1. A line without '_' or without a digit after it
       gives 0. */
    const char *underscore = strchr(line, '_');
    if (underscore == NULL) {
        return 0;
    }
    char digit = underscore[1];
    return digit >= '0' && digit <= '9' ? digit - '0' : 0;
}

/* The run of `allowed` characters (at most 100) at `text`, freshly allocated. */
static char *take_run(const char *text, const char *allowed)
{
    size_t len = strspn(text, allowed);
    /* A run longer than 100 characters is cut to 100. */
    return strdup_or_exit(text, len > 100 ? 100 : len);
}

/* Classifies the request line; 0, or -1 after answering a bad request. */
static int parse_request_line(int fd, const char *line, request *req, int *input_number)
{
    /* Tests run in order and match anywhere in the line. The snapshot test comes before the stream
       tests, and the bare "GET /" test comes last because it matches every GET. Only snapshot,
       stream, take and the input and output JSON requests take their plug-in number from a "_N"
       suffix; the others keep 0. */
    const char *at;
    int takes_suffix = 1;
    if (strstr(line, "GET /stream/?action=snapshot") != NULL) {
        req->type = A_SNAPSHOT;
    } else if (strstr(line, "POST /stream") != NULL || strstr(line, "GET /stream/?action=stream") != NULL) {
        req->type = A_STREAM;
    } else if ((at = strstr(line, "GET /?action=take")) != NULL) {
        req->type = A_TAKE;
        req->parameter = take_run(at + strlen("GET /?action=take"), PARAMETER_CHARS);
    } else if (strstr(line, "GET /input") != NULL && strstr(line, ".json") != NULL) {
        req->type = A_INPUT_JSON;
    } else if (strstr(line, "GET /output") != NULL && strstr(line, ".json") != NULL) {
        req->type = A_OUTPUT_JSON;
    } else if (strstr(line, "GET /program.json") != NULL) {
        req->type = A_PROGRAM_JSON;
        takes_suffix = 0;
    } else if ((at = strstr(line, "GET /?action=command")) != NULL) {
        req->type = A_COMMAND;
        req->parameter = take_run(at + strlen("GET /?action=command"), PARAMETER_CHARS);
        takes_suffix = 0;
    } else if ((at = strstr(line, "GET /")) != NULL) {
        const char *rest = at + strlen("GET /");
        req->parameter = take_run(rest, FILE_CHARS);
        takes_suffix = 0;
        if (strstr(rest, ".cgi") != NULL) {
            req->type = A_CGI;
            const char *question = strchr(rest, '?');
            /* Without a '?', the query string is a single space, so a CGI request never has a NULL
               query string. */
            req->query_string = question == NULL ? strdup_or_exit(" ", 1) : take_run(question + 1, QUERY_CHARS);
        } else {
            req->type = A_FILE;
        }
    } else {
        send_error(fd, 400, "Malformed HTTP request");
        return -1;
    }

    /* Only take and command parameters carry escapes; a malformed escape is answered with 500
       here, so the caller only closes the connection. */
    if ((req->type == A_TAKE || req->type == A_COMMAND) && unescape(req->parameter) != 0) {
        send_error(fd, 500, UNESCAPE_FAILED);
        fprintf(stderr, "%s\n", UNESCAPE_FAILED);
        syslog(LOG_INFO, "%s\n", UNESCAPE_FAILED);
        return -1;
    }
    if (takes_suffix) {
        *input_number = input_suffix(line);
    }
    return 0;
}

/* Reads header lines up to the empty one; 0, or -1 when a line fails. */
static int read_headers(int fd, iobuffer *iobuf, request *req)
{
    char buffer[BUFFER_SIZE];
    int count;
    do {
        /* Each header line gets 5 seconds; a line that fails ends the request without an answer. */
        count = _readline(fd, iobuf, buffer, sizeof(buffer) - 1, 5);
        if (count == -1) {
            return -1;
        }
        /* A later User-Agent or Authorization line replaces an earlier one; the stored User-Agent
           keeps its line ending. */
        if (strcasestr(buffer, "User-Agent: ") != NULL) {
            free(req->client);
            req->client = strdup_or_exit(buffer + strlen("User-Agent: "), strlen(buffer + strlen("User-Agent: ")));
        } else if (strstr(buffer, "Authorization: Basic ") != NULL) {
            const char *encoded = buffer + strlen("Authorization: Basic ");
            free(req->credentials);
            req->credentials = strdup_or_exit(encoded, strlen(encoded));
            /* Decoding stops at the CR ending the line, since it lies outside the Base64 alphabet. */
            decode_base64(req->credentials);
        }
    } while (count > 2 && !(buffer[0] == '\r' && buffer[1] == '\n'));
    return 0;
}

static void serve_request(cfd *lcfd, request *req, int input_number)
{
    context *pc = lcfd->pc;
    int fd = lcfd->fd;
    switch (req->type) {
    case A_SNAPSHOT:
        send_snapshot(lcfd, input_number);
        break;
    case A_STREAM:
        /* The port's own stream; the suffix only passed the range check. */
        send_stream(lcfd, lcfd->id);
        break;
    case A_TAKE: {
        const globals *g = record();
        int found = 0;
        for (int i = 0; i < g->outcnt; ++i) {
            /* When such an output is loaded, nothing is written, and the caller just closes the
               connection. */
            if (g->out[i].name != NULL && strstr(g->out[i].name, "FILE output plugin") != NULL) {
                found = 1;
            }
        }
        if (!found) {
            fprintf(stderr, "FILE CHANGE TEST output plugin not loaded\n");
            syslog(LOG_INFO, "FILE CHANGE TEST output plugin not loaded\n");
            send_error(fd, 404, "FILE output plugin not loaded, taking snapshot not possible");
        }
        break;
    }
    case A_COMMAND:
        /* A port configured with nocommands refuses them with 501 without looking at the
           parameter. */
        if (pc->conf.nocommands) {
            send_error(fd, 501, "this server is configured to not accept commands");
        } else {
            command(lcfd->id, fd, req->parameter);
        }
        break;
    case A_INPUT_JSON:
        send_input_JSON(fd, input_number);
        break;
    case A_OUTPUT_JSON:
        send_output_JSON(fd, input_number);
        break;
    case A_PROGRAM_JSON:
        send_program_JSON(fd);
        break;
    case A_CGI:
        execute_cgi(lcfd->id, fd, req->parameter, req->query_string);
        break;
    case A_FILE:
        send_file(lcfd->id, fd, req->parameter);
        break;
    default:
        break;
    }
}

/* Answers one connection and closes it. */
static void serve_client(cfd lcfd)
{
    iobuffer iobuf;
    request req;
    int input_number = 0;
    char buffer[BUFFER_SIZE];
    init_iobuffer(&iobuf);
    init_request(&req);

    /* A client that sends no request line within 5 seconds is closed without an answer. */
    if (_readline(lcfd.fd, &iobuf, buffer, sizeof(buffer) - 1, 5) == -1) {
        close(lcfd.fd);
        return;
    }
    if (parse_request_line(lcfd.fd, buffer, &req, &input_number) != 0 ||
        read_headers(lcfd.fd, &iobuf, &req) != 0) {
        free_request(&req);
        close(lcfd.fd);
        return;
    }

    int refused = 0;
    /* Credentials are checked before plug-in numbers; a port without configured credentials lets
       every request through. */
    if (lcfd.pc->conf.credentials != NULL && !credentials_match(lcfd.pc->conf.credentials, req.credentials)) {
        send_error(lcfd.fd, 401, "username and password do not match to configuration");
        refused = 1;
    } else if (req.type == A_OUTPUT_JSON && input_number >= record()->outcnt) {
        send_error(lcfd.fd, 404, "Invalid output plugin number");
        refused = 1;
    } else if ((req.type == A_SNAPSHOT || req.type == A_STREAM || req.type == A_TAKE ||
                req.type == A_INPUT_JSON) &&
               input_number >= record()->incnt) {
        send_error(lcfd.fd, 404, "Invalid input plugin number");
        refused = 1;
    }
    if (!refused) {
        serve_request(&lcfd, &req, input_number);
    }
    close(lcfd.fd);
    free_request(&req);
}

/* Gives back the client's place at its port. */
static void client_done(context *pc)
{
    pthread_mutex_lock(&pc->clients_mtx);
    /* Gives back the place that admit_client took for this connection. */
    pc->clients--;
    pthread_mutex_unlock(&pc->clients_mtx);
}

void *client_thread(void *arg)
{
    /* The argument is the heap copy made by accept_connection; it is copied to the stack and freed
       at once, so the thread owns it alone. */
    cfd lcfd = *(cfd *)arg;
    free(arg);
    serve_client(lcfd);
    client_done(lcfd.pc);
    return NULL;
}

void server_cleanup(void *arg)
{
    context *pcontext = arg;
    /* Runs when server_thread pops its cleanup and also when that thread is cancelled. */
    stream_report("cleaning up resources allocated by server thread #%02d\n", pcontext->id);
    for (int i = 0; i < MAX_SD_LEN; ++i) {
        if (pcontext->sd[i] >= 0) {
            close(pcontext->sd[i]);
        }
        /* Slots are marked -1 after closing, so running the cleanup again closes nothing twice. */
        pcontext->sd[i] = -1;
    }
}

/* The pause after a failed accept or a socket refused for want of
 * descriptors: long enough not to spin, short enough that a client queued
 * meanwhile hardly notices. */
static void back_off(void)
{
    struct timespec pause = {0, 100 * 1000 * 1000};
    /* nanosleep writes the time left back into pause, so an interrupted sleep resumes with only
       the remainder. */
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

/* A socket for one address. Out of descriptors (a flood of connections on
 * another port of the process can hold them all for a while) it waits for
 * one instead of leaving the port unserved. */
static int open_socket(const struct addrinfo *a)
{
    int reported = 0;
    for (;;) {
        int sd = socket(a->ai_family, a->ai_socktype, 0);
        /* Only a shortage of descriptors is waited out; any other error, or a stop, returns -1 at
           once. The shortage is reported once per call. */
        if (sd >= 0 || (errno != EMFILE && errno != ENFILE) || record()->stop) {
            return sd;
        }
        if (!reported) {
            perror("socket");
            reported = 1;
        }
        back_off();
    }
}

/* Opens a listening socket on every passive address of the configuration. */
static void open_listeners(context *pcontext)
{
    struct addrinfo hints;
    struct addrinfo *addresses = NULL;
    char service[16];
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    /* conf.port is held in network byte order; ntohs turns it into the decimal service string that
       getaddrinfo wants. */
    snprintf(service, sizeof(service), "%d", ntohs((unsigned short)pcontext->conf.port));
    int err = getaddrinfo(pcontext->conf.hostname, service, &hints, &addresses);
    if (err != 0) {
        perror(gai_strerror(err));
        /* An address that cannot be resolved ends the whole process. */
        stream_exit(EXIT_FAILURE);
    }

    /* All slots start at -1 so that the poll loop and server_cleanup skip the unused ones. */
    for (int i = 0; i < MAX_SD_LEN; ++i) {
        pcontext->sd[i] = -1;
    }
    int kept = 0;
    for (struct addrinfo *a = addresses; a != NULL; a = a->ai_next) {
        if (kept >= MAX_SD_LEN) {
            stream_report("%s(): maximum number of server sockets exceeded", "server_thread");
            break;
        }
        int sd = open_socket(a);
        if (sd < 0) {
            continue;
        }
        int on = 1;
        /* SO_REUSEADDR lets a restarted process bind while old connections linger; a failure is
           only reported. */
        if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            perror("setsockopt(SO_REUSEADDR) failed\n");
        }
        /* With IPV6_V6ONLY, the IPv6 socket leaves the IPv4 address, which getaddrinfo lists
           separately, free to bind the same port. */
        if (a->ai_family == AF_INET6 && setsockopt(sd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0) {
            perror("setsockopt(IPV6_V6ONLY) failed\n");
        }
        if (bind(sd, a->ai_addr, a->ai_addrlen) < 0) {
            perror("bind");
            close(sd);
            continue;
        }
        if (listen(sd, 10) < 0) {
            perror("listen");
            close(sd);
            continue;
        }
        pcontext->sd[kept++] = sd;
    }
    freeaddrinfo(addresses);
    /* Published after the sockets: a thread that reads sd_len with an
     * acquire load sees the descriptors below it. */
    __atomic_store_n(&pcontext->sd_len, kept, __ATOMIC_RELEASE);

    /* A port with no listening socket at all ends the whole process. */
    if (kept == 0) {
        stream_report("%s(): bind(%d) failed\n", "server_thread", ntohs((unsigned short)pcontext->conf.port));
        closelog();
        stream_exit(EXIT_FAILURE);
    }
}

void httpd_set_client_limit(context *pc, int limit)
{
    pthread_mutex_lock(&pc->clients_mtx);
    /* A limit of zero or below means the default limit; the mutex keeps the change consistent with
       admit_client. */
    pc->client_limit = limit > 0 ? limit : HTTPD_DEFAULT_CLIENT_LIMIT;
    pthread_mutex_unlock(&pc->clients_mtx);
}

/* Takes a place for a new client at the port; 0 when the port serves its
 * limit already. The first refusal of a burst is reported. */
static int admit_client(context *pc)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&pc->clients_mtx);
    /* The same fallback as httpd_set_client_limit covers a context whose limit was never set. */
    int limit = pc->client_limit > 0 ? pc->client_limit : HTTPD_DEFAULT_CLIENT_LIMIT;
    if (pc->clients < limit) {
        pc->clients++;
        pthread_mutex_unlock(&pc->clients_mtx);
        return 1;
    }
    /* Reports the first refusal ever, then any refusal more than the gap after the previous one.
       With a gap of 5, refusals at 100, 103 and 110 are reported at 100 and 110. Every refusal
       moves last_refusal, so refusals every 3 seconds are never reported again. */
    int report = pc->refused == 0 || now.tv_sec - pc->last_refusal.tv_sec > HTTPD_REFUSAL_BURST_GAP_S;
    pc->refused++;
    pc->last_refusal = now;
    pthread_mutex_unlock(&pc->clients_mtx);
    if (report) {
        stream_report("%s(): port %d serves %d clients, its limit: new connections are closed\n", "server_thread",
                      ntohs((unsigned short)pc->conf.port), limit);
    }
    return 0;
}

static void accept_connection(context *pcontext, int sd)
{
    int fd = accept(sd, NULL, NULL);
    if (fd < 0) {
        /* Interrupted, would-block and aborted connections are ignored silently; any other error
           pauses the loop. */
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            /* Out of descriptors, say: the connection stays queued and the
             * listening socket stays readable, so without a pause this
             * loop would spin until descriptors are free again. */
            perror("accept");
            back_off();
        }
        return;
    }
    /* Over the limit, the connection is closed without a reply. */
    if (!admit_client(pcontext)) {
        close(fd);
        return;
    }
    cfd *pcfd = malloc(sizeof(*pcfd));
    if (pcfd == NULL) {
        fprintf(stderr, "failed to allocate (a very small amount of) memory\n");
        stream_exit(EXIT_FAILURE);
    }
    pcfd->pc = pcontext;
    pcfd->fd = fd;
    pcfd->id = pcontext->id;

    pthread_attr_t attr;
    pthread_t client;
    pthread_attr_init(&attr);
    /* Detached, since no one joins client threads. The thread frees pcfd itself, so only a failed
       create frees it here and gives the place back. */
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&client, &attr, client_thread, pcfd) != 0) {
        close(fd);
        free(pcfd);
        client_done(pcontext);
    }
    pthread_attr_destroy(&attr);
}

void *server_thread(void *arg)
{
    context *pcontext = arg;
    /* The cleanup closes the listening sockets whether the thread returns or is cancelled. */
    pthread_cleanup_push(server_cleanup, pcontext);

    open_listeners(pcontext);

    struct pollfd fds[MAX_SD_LEN];
    while (!record()->stop) {
        int count = 0;
        /* The poll set is rebuilt each round from the slots that hold a socket. */
        for (int i = 0; i < MAX_SD_LEN; ++i) {
            if (pcontext->sd[i] >= 0) {
                fds[count].fd = pcontext->sd[i];
                fds[count].events = POLLIN;
                fds[count].revents = 0;
                ++count;
            }
        }
        /* Waits without a timeout, so stop is seen only after a connection or a signal wakes the
           poll. */
        int rc = poll(fds, (nfds_t)count, -1);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("select");
            /* A poll failure other than an interruption ends the whole process. */
            stream_exit(EXIT_FAILURE);
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents & POLLIN) {
                accept_connection(pcontext, fds[i].fd);
            }
        }
    }
    /* The argument 1 runs server_cleanup on the normal way out as well. */
    pthread_cleanup_pop(1);
    return NULL;
}
