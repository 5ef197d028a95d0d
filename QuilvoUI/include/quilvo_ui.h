/* The user-interface module's C entries. The shell calls these and nothing
 * else; the module answers only through the two callbacks it is given. */
#ifndef QUILVO_UI_H
#define QUILVO_UI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one UiEvent as NUL-terminated UTF-8 JSON, valid only during the call. */
typedef void (*CommandCallback)(const char* event_json);
/* A volume key (0 up, 1 down, 7 mute) going down or up; true when consumed. */
typedef bool (*KeyCallback)(int32_t key_code, bool down);

void quilvo_ui_start(CommandCallback on_command, KeyCallback on_key);
void quilvo_ui_update(const char* state_json);
void quilvo_ui_command(const char* command_json);

#ifdef __cplusplus
}
#endif

#endif
