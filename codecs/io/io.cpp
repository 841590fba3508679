// Registry and dispatch. Every slot call runs under the instance's log
// prefix; an empty slot becomes 3 with a line naming it.

#include "codecs/io/io.h"

#include <cstring>

#include "base/qzc/debug/debug.h"

// An io_t refers to its back end by index into this table. Entries are appended and not moved, so
// the index stored by io_create stays valid.
io_ops_t io_list[IO_MAX_BACKENDS];
int io_num;

namespace {

// Notes at construction whether a prefix was pushed, so the destructor pops exactly when needed
// and does not read the io again, which matters when the call in between was io_destroy. Copying
// is disabled because a copy would pop a second time.
struct prefix_scope {
  bool pushed;
  explicit prefix_scope(const io_t *io) : pushed(io->debug_prefix[0] != '\0') {
    if (pushed) debug_prefix_push(io->debug_prefix);
  }
  ~prefix_scope() {
    if (pushed) debug_prefix_pop();
  }
  prefix_scope(const prefix_scope &) = delete;
  prefix_scope &operator=(const prefix_scope &) = delete;
};

// Returns null for an index outside the registered range, which dispatch answers like an empty
// slot.
const io_ops_t *ops_of(const io_t *io) {
  return io->backend < static_cast<uint32_t>(io_num) ? &io_list[io->backend] : nullptr;
}

// Calls slot `member` of the io's back end; `slot_name` null means an empty
// slot is answered with 3 and no line.
template <typename Member, typename... Args>
error_code dispatch(io_t *io, Member io_ops_t::*member, const char *slot_name, Args... args) {
  const io_ops_t *ops = ops_of(io);
  if (ops == nullptr || ops->*member == nullptr) {
    if (slot_name != nullptr)
      QZ_ERROR(DEBUG_IO, "IO %p (id %d) has null %s.", static_cast<void *>(io),
               static_cast<int>(io->backend), slot_name);
    return ERROR_NOT_SUPPORTED;
  }
  prefix_scope scope(io);
  // The slot runs while scope is alive, so lines logged by the back end carry the instance's
  // prefix, and the prefix is gone again once the result is returned.
  return (ops->*member)(io, args...);
}

// #slot turns the slot's name into the text for the error line, so the two cannot drift apart.
// __VA_OPT__ adds the comma just when there are further arguments, which lets io_open and the like
// pass none.
#define DISPATCH(io, slot, ...) dispatch(io, &io_ops_t::slot, #slot __VA_OPT__(, ) __VA_ARGS__)
#define DISPATCH_QUIET(io, slot, ...) \
  dispatch(io, &io_ops_t::slot, nullptr __VA_OPT__(, ) __VA_ARGS__)

// Judges a back end by the slots it fills, not by a declared type. Duplex audio needs both audio
// slots or, in their place, the audio callback slot.
bool serves(const io_ops_t &ops, uint32_t type) {
  switch (type) {
    case IO_TYPE_IMAGE_IN: return ops.input_image != nullptr;
    case IO_TYPE_IMAGE_OUT: return ops.output_image != nullptr;
    case IO_TYPE_LUMP_IN: return ops.input_lump != nullptr;
    case IO_TYPE_LUMP_OUT: return ops.output_lump != nullptr;
    case IO_TYPE_AUDIO_IN: return ops.input_audio != nullptr;
    case IO_TYPE_AUDIO_OUT: return ops.output_audio != nullptr;
    case IO_TYPE_AUDIO_DUPLEX:
      return (ops.input_audio != nullptr && ops.output_audio != nullptr) ||
             ops.io_attach_audio_callback != nullptr;
    default: return false;
  }
}

// Leaves the generation out, since that is what the result is used to work out. The count is
// limited to the array's range before the loop, and the texts are compared within their field
// size, so an unterminated one is not read past its end.
bool same_devices(const device_list_t &a, const device_list_t &b) {
  if (a.count != b.count || a.current_device != b.current_device ||
      a.preferred_device != b.preferred_device)
    return false;
  const int n = a.count < 0 ? 0 : (a.count > IO_MAX_DEVICES ? IO_MAX_DEVICES : a.count);
  for (int i = 0; i < n; i++) {
    const device_entry_t &x = a.devices[i], &y = b.devices[i];
    if (strncmp(x.name, y.name, IO_DEVICE_TEXT_SIZE) != 0 ||
        strncmp(x.model, y.model, IO_DEVICE_TEXT_SIZE) != 0 ||
        strncmp(x.id, y.id, IO_DEVICE_TEXT_SIZE) != 0)
      return false;
  }
  return true;
}

}  // namespace

// A name already in the table brings a warning but is still added. io_create takes the first entry
// of that name that serves the wanted type, so the later one is reached for types the earlier one
// lacks.
error_code io_register(const io_ops_t *descriptor) {
  if (io_num >= IO_MAX_BACKENDS) {
    QZ_ERROR(DEBUG_IO, "Registering io: table full, %s not registered.",
             descriptor->name != nullptr ? descriptor->name : "(null)");
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  for (int i = 0; i < io_num; i++)
    if (io_list[i].name != nullptr && descriptor->name != nullptr &&
        strcmp(io_list[i].name, descriptor->name) == 0) {
      QZ_WARN(DEBUG_IO, "Registering io: already got an io with this name: %s.", descriptor->name);
      break;
    }
  // The descriptor struct is copied, but its strings are not, so the name texts must outlive the
  // registration.
  io_list[io_num++] = *descriptor;
  return ERROR_SUCCESS;
}

int io_print_registered() {
  // The list is logged at error level, so it also appears when lesser levels are switched off.
  QZ_ERROR(DEBUG_IO, "List of %d registered IOs:", io_num);
  for (int i = 0; i < io_num; i++) {
    const io_ops_t &o = io_list[i];
    QZ_ERROR(DEBUG_IO, "%14s (%25s) %s%s%s%s%s%s", o.name ? o.name : "", o.nice_name ? o.nice_name : "",
             o.input_image ? "IMAGE_IN " : "", o.output_image ? "IMAGE_OUT " : "",
             o.input_lump ? "LUMP_IN " : "", o.output_lump ? "LUMP_OUT " : "",
             o.input_audio ? "AUDIO_IN " : "", o.output_audio ? "AUDIO_OUT " : "");
  }
  return io_num;
}

error_code io_create(io_t *io, uint32_t type, const char *name) {
  return io_create_with_debug_prefix(io, type, name, nullptr);
}

error_code io_create_with_debug_prefix(io_t *io, uint32_t type, const char *name,
                                       const char *prefix) {
  // The range test relies on the type constants running without a break from IO_TYPE_IMAGE_IN to
  // IO_TYPE_AUDIO_DUPLEX.
  if (type < IO_TYPE_IMAGE_IN || type > IO_TYPE_AUDIO_DUPLEX) return ERROR_INVALID_ARGUMENT;
  int found = -1;
  // Name and type must both fit, and the search goes on past an entry of the right name that
  // cannot serve the type. If none is found, the io is left untouched.
  for (int i = 0; i < io_num && found < 0; i++)
    if (name != nullptr && io_list[i].name != nullptr && strcmp(io_list[i].name, name) == 0 &&
        serves(io_list[i], type))
      found = i;
  if (found < 0) return ERROR_NOT_SUPPORTED;
  // The fields are set before the back end's io_create runs, because it receives nothing but the
  // io, and the prefix must be in place before prefix_scope reads it.
  io->backend = static_cast<uint32_t>(found);
  io->type = type;
  io->priv = nullptr;
  io->debug_prefix[0] = '\0';
  if (prefix != nullptr) {
    // strncpy adds no terminator when the prefix fills the space, so the last byte is set by hand;
    // a longer prefix is cut short.
    strncpy(io->debug_prefix, prefix, IO_PREFIX_SIZE - 1);
    io->debug_prefix[IO_PREFIX_SIZE - 1] = '\0';
  }
  if (io_list[found].io_create == nullptr) {
    // Named as the step that found it, whichever entry point was used.
    if (DEBUG_LEVEL_ERROR <= debug_max_runtime_level.load(std::memory_order_relaxed))
      debug_internal(nullptr, DEBUG_IO, DEBUG_LEVEL_ERROR, __FILE__, __LINE__, "io_create_internal",
                     "IO %p (id %d) has null io_create.", static_cast<void *>(io), found);
    return ERROR_NOT_SUPPORTED;
  }
  prefix_scope scope(io);
  return io_list[found].io_create(io);
}

namespace {

// Copies one name or value of a parameter list; 2 when it is 64
// characters or more (with the same line for names and values).
error_code take_item(const char *text, const char *at, size_t length, char out[IO_PARAM_TEXT_LIMIT]) {
  if (length >= IO_PARAM_TEXT_LIMIT) {
    QZ_INFO(DEBUG_IO, "Parameter name too long in string '%s'.", text);
    return ERROR_INVALID_ARGUMENT;
  }
  // The length was checked to be below the limit, so there is room for the terminator.
  memcpy(out, at, length);
  out[length] = '\0';
  return ERROR_SUCCESS;
}

error_code ill_formed(const char *text) {
  QZ_INFO(DEBUG_IO, "Ill-formed parameter string '%s'.", text);
  return ERROR_SYNTAX;
}

}  // namespace

// Reads items of the form name or name=value, separated by ':'. "a=1:b" sets a to "1" and then b
// with a null value. Items are applied as they are read, so a syntax error further on does not
// undo the earlier ones. Null or empty text succeeds without doing anything.
error_code io_set_parameters_from_string(io_t *io, const char *text) {
  if (text == nullptr || text[0] == '\0') return ERROR_SUCCESS;
  const char *p = text;
  for (;;) {
    const size_t name_len = strcspn(p, "=:");
    // An empty name covers a leading '=' or ':', a doubled ':' and one at the end of the text.
    if (name_len == 0) return ill_formed(text);
    // Both buffers are local and refilled for each item, so a back end that needs the text after
    // the call has to copy it.
    char name[IO_PARAM_TEXT_LIMIT], value[IO_PARAM_TEXT_LIMIT];
    error_code r = take_item(text, p, name_len, name);
    if (r != ERROR_SUCCESS) return r;
    p += name_len;
    const char *given = nullptr;
    if (*p == '=') {
      p++;
      const size_t value_len = strcspn(p, ":");
      // The value runs to the next ':' or the end, so a second '=' would end up inside it; "a=b=c"
      // is refused, and so is "a=" with nothing after it.
      if (value_len == 0 || memchr(p, '=', value_len) != nullptr) return ill_formed(text);
      if ((r = take_item(text, p, value_len, value)) != ERROR_SUCCESS) return r;
      p += value_len;
      given = value;
    }
    // A back end refusing one item does not stop the list.
    io_set_parameter(io, name, given);
    if (*p == '\0') return ERROR_SUCCESS;
    p++;  // the ':'
  }
}

error_code io_set_parameter(io_t *io, const char *name, const char *value) {
  return DISPATCH(io, io_set_parameter, name, value);
}

error_code io_set_parameter_pointer(io_t *io, const char *name, void *pointer) {
  return DISPATCH(io, io_set_parameter_pointer, name, pointer);
}

error_code io_get_parameter(io_t *io, const char *name, void *buffer, size_t size) {
  return DISPATCH(io, io_get_parameter, name, buffer, size);
}

error_code io_new_open(io_t *io) { return DISPATCH(io, io_open); }
error_code io_new_close(io_t *io) { return DISPATCH(io, io_close); }
error_code io_destroy(io_t *io) { return DISPATCH(io, io_destroy); }

// Text holding ':' or '=' is read as a parameter list, and other text is passed whole as the value
// of "filename".
error_code io_open(io_t *io, const char *text) {
  if (text != nullptr && text[0] != '\0') {
    error_code r = strpbrk(text, ":=") != nullptr ? io_set_parameters_from_string(io, text)
                                                   : io_set_parameter(io, "filename", text);
    // A refused filename stops the open here. From a list, just malformed or overlong items do,
    // since what the back end says to a single item is not passed on.
    if (r != ERROR_SUCCESS) return r;
  }
  return io_new_open(io);
}

// Both results are dropped, so the instance is destroyed even when closing fails. The order
// matters, as the back end's close still needs what destroy gives up.
void io_close(io_t *io) {
  io_new_close(io);
  io_destroy(io);
}

error_code input_image(io_t *io, image_t *image, qz_time *capture_time) {
  return DISPATCH(io, input_image, image, capture_time);
}
error_code input_lump(io_t *io, lump_t *lump) { return DISPATCH(io, input_lump, lump); }
error_code input_audio(io_t *io, io_audio_frame_t *frame) { return DISPATCH(io, input_audio, frame); }
error_code output_image(io_t *io, image_t *image) { return DISPATCH(io, output_image, image); }
error_code output_lump(io_t *io, lump_t *lump) { return DISPATCH(io, output_lump, lump); }
error_code output_audio(io_t *io, io_audio_frame_t *frame) {
  return DISPATCH(io, output_audio, frame);
}

// A back end without this slot gives ERROR_NOT_SUPPORTED with no error line, as does the audio
// counterpart below.
error_code input_attach_image_callback(io_t *io, io_image_callback_t callback, void *user) {
  return DISPATCH_QUIET(io, input_attach_image_callback, callback, user);
}

error_code io_attach_audio_callback(io_t *io, io_audio_callback_t record, io_audio_callback_t play,
                                    void *user, io_audio_format_t *format) {
  return DISPATCH_QUIET(io, io_attach_audio_callback, record, play, user, format);
}

error_code io_set_device(io_t *io, int direction, const device_id_t *device) {
  return DISPATCH(io, io_set_device, direction, device);
}

// The list is both input and output: it must hold the previous result, or at least initialised
// values, because the new contents are compared with it to work out the generation.
error_code io_list_devices(io_t *io, int direction, device_list_t *list) {
  const io_ops_t *ops = ops_of(io);
  // Tested up front so that an unsupported call returns before the whole list is copied.
  if (ops == nullptr || ops->io_list_devices == nullptr) return ERROR_NOT_SUPPORTED;
  const device_list_t before = *list;
  error_code r = DISPATCH_QUIET(io, io_list_devices, direction, list);
  if (r != ERROR_SUCCESS) return r;
  // Whatever the back end left in the generation is replaced. Starting from 4, an unchanged list
  // stays at 4 and a changed one becomes 5, so a caller can spot a change by comparing one number.
  list->generation = same_devices(before, *list) ? before.generation : before.generation + 1;
  return ERROR_SUCCESS;
}
