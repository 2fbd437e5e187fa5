/* The messaging layer's C ABI over the reference Zenoh implementation (a Rust static library of our own).
 *
 * Ownership: functions that create write a new handle into an out slot (`T** out`) and return a status;
 * on failure the slot stays null and nothing leaks. `const T*` parameters are borrowed for the call.
 * `T**` parameters of release functions consume the handle and null the slot; null slots are fine.
 * Status 0 is success; a negative status comes with an error text read at once with zl_last_error().
 * Callbacks travel as {ctx, on_item, on_drop}: on_drop(ctx) runs exactly once, also when the call that
 * was given the callback fails. on_item may run on a Zenoh thread or on the thread of a local put, get
 * or reply; it must hand the item over quickly and must not unwind. Every export catches Rust panics. */
#ifndef TRYX_ZENOH_ZL_H
#define TRYX_ZENOH_ZL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZL_OK = 0,
  ZL_ERR_CONFIG = -1,   /* the configuration text was refused */
  ZL_ERR_OPEN = -2,     /* the session could not be opened */
  ZL_ERR_KEYEXPR = -3,  /* a text is not a valid key expression */
  ZL_ERR_DECLARE = -4,  /* a declaration was refused */
  ZL_ERR_PUT = -5,      /* a put was refused */
  ZL_ERR_GET = -6,      /* a get was refused (for example an invalid selector) */
  ZL_ERR_REPLY = -7,    /* a reply or error reply was refused */
  ZL_ERR_ARGUMENT = -8, /* a null handle or pointer, a text that is not UTF-8, an unknown option */
  ZL_ERR_PANIC = -9,    /* the layer panicked; the text says where */
};

enum { ZL_CONSOLIDATION_AUTO = 0, ZL_CONSOLIDATION_NONE = 1 };

/* A borrowed text (UTF-8) or run of bytes; data may be null when len is 0. */
typedef struct zl_str {
  const char* data;
  size_t len;
} zl_str;

typedef struct zl_bytes {
  const uint8_t* data;
  size_t len;
} zl_bytes;

typedef struct zl_config zl_config;
typedef struct zl_buffer zl_buffer;
typedef struct zl_session zl_session;
typedef struct zl_publisher zl_publisher;
typedef struct zl_keyexpr zl_keyexpr;
typedef struct zl_subscriber zl_subscriber;
typedef struct zl_queryable zl_queryable;
typedef struct zl_query zl_query;

/* Error text of the last failing call on this thread; valid until the next failing call there. */
zl_str zl_last_error(void);

/* Configurations. */
int zl_config_default(zl_config** out);
int zl_config_from_json5(zl_str text, zl_config** out);
/* Sets one setting: `key` a path such as "scouting/multicast/enabled", `value` a JSON5 text. */
int zl_config_insert_json5(zl_config* config, zl_str key, zl_str value);
void zl_config_drop(zl_config** config);

/* Buffers: a run of `len` bytes that the caller fills (all of it, at zl_buffer_data) and then hands to a put,
 * reply or get, which consume it whatever their outcome and send its bytes without copying them again. */
int zl_buffer_new(size_t len, zl_buffer** out);
uint8_t* zl_buffer_data(zl_buffer* buffer);
void zl_buffer_drop(zl_buffer** buffer);
/* Tests only: a thread of the layer's takes the buffers' pool lock and holds it until let go, so that a fork
 * meanwhile makes a copy in which it is held for good. Hold waits until the lock is taken; one hold at a time. */
void zl_testing_hold_buffer_pool(void);
void zl_testing_let_go_buffer_pool(void);

/* Sessions: shares of one reference-counted session; releasing the last share closes it (blocking),
 * which ends every declaration made on it. zl_session_open consumes the configuration. */
int zl_session_open(zl_config** config, zl_session** out);
int zl_session_clone(const zl_session* session, zl_session** out);
void zl_session_release(zl_session** session);

/* Publishers. */
int zl_publisher_declare(const zl_session* session, zl_str key, zl_publisher** out);
int zl_publisher_put(const zl_publisher* publisher, zl_bytes payload);
void zl_publisher_undeclare(zl_publisher** publisher);
/* A put without a declared publisher: the same sample on the wire, with the layer's default options. */
int zl_session_put(const zl_session* session, zl_str key, zl_bytes payload);
int zl_session_put_buffer(const zl_session* session, zl_str key, zl_buffer** payload);
/* A key expression checked once (failing as a put on its text would), for puts that repeat on it; nothing is
 * declared to peers. */
int zl_keyexpr_new(zl_str key, zl_keyexpr** out);
void zl_keyexpr_drop(zl_keyexpr** key);
int zl_session_put_keyexpr_buffer(const zl_session* session, const zl_keyexpr* key, zl_buffer** payload);

/* Subscribers: the sample view is borrowed for the length of on_sample. The payload comes as the pieces it
 * arrived in (a large one arrives in fragments), in order, none of them empty. */
typedef struct zl_sample_view {
  zl_str key;
  const zl_bytes* payload_pieces;
  size_t payload_piece_count;
} zl_sample_view;

typedef struct zl_sample_callback {
  void* ctx;
  void (*on_sample)(void* ctx, const zl_sample_view* sample);
  void (*on_drop)(void* ctx);
} zl_sample_callback;

int zl_subscriber_declare(const zl_session* session, zl_str key, zl_sample_callback callback, zl_subscriber** out);
void zl_subscriber_undeclare(zl_subscriber** subscriber);

/* Queryables: on_query receives an owned query, which the callee releases with zl_query_release. */
typedef struct zl_query_callback {
  void* ctx;
  void (*on_query)(void* ctx, zl_query* query);
  void (*on_drop)(void* ctx);
} zl_query_callback;

int zl_queryable_declare(const zl_session* session, zl_str key, zl_query_callback callback, zl_queryable** out);
void zl_queryable_undeclare(zl_queryable** queryable);

/* Received queries: any number of copies; the query ends for this queryable when the last is released.
 * The texts and the payload are borrowed while the copy they came from lives. */
int zl_query_clone(const zl_query* query, zl_query** out);
void zl_query_release(zl_query** query);
zl_str zl_query_key(const zl_query* query);
zl_str zl_query_parameters(const zl_query* query);
bool zl_query_payload(const zl_query* query, zl_bytes* out);
bool zl_query_payload_pieces(const zl_query* query, const zl_bytes** pieces, size_t* count);
int zl_query_reply(const zl_query* query, zl_str key, zl_bytes payload);
int zl_query_reply_buffer(const zl_query* query, zl_str key, zl_buffer** payload);
int zl_query_reply_err(const zl_query* query, zl_bytes payload);

/* Gets: each reply view is borrowed for the length of on_reply; on_drop runs when the query has ended.
 * A successful reply has ok true, its key and payload; an error reply has ok false, its payload and its
 * encoding as text. A time-out gives the layer's own error reply ("Timeout") before the end. The payload
 * comes as the pieces it arrived in (a large one arrives in fragments), in order, none of them empty. */
typedef struct zl_reply_view {
  bool ok;
  zl_str key;
  const zl_bytes* payload_pieces;
  size_t payload_piece_count;
  zl_str encoding;
} zl_reply_view;

typedef struct zl_reply_callback {
  void* ctx;
  void (*on_reply)(void* ctx, const zl_reply_view* reply);
  void (*on_drop)(void* ctx);
} zl_reply_callback;

/* A zeroed struct (or null options) means: no payload, the session's query time-out, automatic
 * consolidation. Time-outs above a year are cut to a year. A payload_buffer, when not null, is the payload
 * handed over (has_payload and payload are then not read); the get consumes it whatever the outcome. */
typedef struct zl_get_options {
  bool has_payload;
  zl_bytes payload;
  bool has_timeout;
  uint64_t timeout_ms;
  int consolidation;
  zl_buffer* payload_buffer;
} zl_get_options;

int zl_session_get(const zl_session* session, zl_str selector, const zl_get_options* options, zl_reply_callback callback);

#ifdef __cplusplus
}
#endif

#endif /* TRYX_ZENOH_ZL_H */
