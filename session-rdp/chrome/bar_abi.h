/* The toolbar library's C interface: five functions looked up by name. Texts are UTF-16 with a
   terminating zero unit; the window handle is an X11 window id. */
#ifndef TARNHOLLOW_BAR_ABI_H
#define TARNHOLLOW_BAR_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*thbar_callback_fn)(uint32_t code);
typedef int32_t (*thbar_attach_fn)(unsigned long window, int32_t width, int32_t height,
                                   uint32_t reserved, thbar_callback_fn callback);
typedef void (*thbar_resize_fn)(int32_t width, int32_t height);
typedef void (*thbar_detach_fn)(void);
typedef void (*thbar_icon_fn)(const uint8_t* png, uint32_t size);
typedef void (*thbar_view_fn)(const uint16_t* title, const uint16_t* status, uint32_t mode,
                              const uint32_t* codes, uint32_t count, const uint16_t* labels);

#ifdef __cplusplus
}
#endif

#endif
