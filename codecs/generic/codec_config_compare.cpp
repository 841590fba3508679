// Validation against a codec's parameter list, copies, look-ups and
// comparisons of parameter sets.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/generic/codec_config.h"

// Uses the first list whose codec matches. Each nonzero id in that list must occur exactly once in
// the set, and no other nonzero id may occur. The first violation is logged and ends the check.
int codec_config_validate(const codec_config_t *config, uint32_t codec,
                          const codec_spec_t *lists, size_t list_count) {
  const codec_spec_t *spec = nullptr;
  for (size_t i = 0; i < list_count; i++)
    if (lists[i].codec == codec) {
      spec = &lists[i];
      break;
    }
  if (spec == nullptr) {
    QZ_ERROR(DEBUG_GENERIC, "no configuration parameters known for codec %d", static_cast<int>(codec));
    return 1;
  }
  for (uint32_t id : spec->params) {
    if (id == 0) continue;
    int found = 0;
    // All 64 slots are looked at whatever count says, so unused slots must hold id 0 or they take
    // part in the check.
    for (const auto &param : config->params) found += param.id == id;
    if (found == 0) {
      QZ_ERROR(DEBUG_GENERIC, "parameter not found, %s", codec_config_param_name(id));
      return 1;
    }
    // A repeat is refused even when both values are the same.
    if (found > 1) {
      QZ_ERROR(DEBUG_GENERIC, "duplicate parameter, %s", codec_config_param_name(id));
      return 1;
    }
  }
  // The reverse direction: a set with ids A and B against a list of only A passes the loop above
  // and fails here, with the index of B in the log.
  for (uint32_t i = 0; i < CODEC_CONFIG_MAX_PARAMS; i++) {
    uint32_t id = config->params[i].id;
    if (id == 0) continue;
    bool listed = false;
    for (uint32_t wanted : spec->params) listed |= wanted == id;
    if (!listed) {
      QZ_ERROR(DEBUG_GENERIC, "invalid parameter, index %d, %s", static_cast<int>(i),
               codec_config_param_name(id));
      return 1;
    }
  }
  return 0;
}

// Copies only the used slots and stores the clamped count. Later slots of dst keep what they held.
error_code codec_config_copy(codec_config_t *dst, const codec_config_t *src) {
  if (dst == nullptr || src == nullptr) return ERROR_INVALID_ARGUMENT;
  uint64_t count = codec_config_used_count(src);
  memcpy(dst->params, src->params, count * sizeof(codec_param_t));
  dst->count = count;
  return ERROR_SUCCESS;
}

// Returns the first match in slot order, or null. The pointer refers into config, so it lives no
// longer than the set and sees later changes to that slot.
const codec_param_t *codec_config_find_param(const codec_config_t *config, uint32_t id) {
  for (uint64_t i = 0; i < codec_config_used_count(config); i++)
    if (config->params[i].id == id) return &config->params[i];
  return nullptr;
}

// Two null pointers are equal, one null is not. Past that, id and type must agree before the union
// is read, since the type decides which member is valid.
bool codec_config_params_equal(const codec_param_t *a, const codec_param_t *b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->id != b->id || a->type != b->type) return false;
  switch (a->type) {
    case CODEC_PARAM_UINT32:
      return a->value.u32 == b->value.u32;
    case CODEC_PARAM_BOOL:
      return a->value.boolean == b->value.boolean;
    case CODEC_PARAM_BYTES:
      // Length counts only for this type. The bound is tested before memcmp so that it cannot read
      // past the array; two lengths of 17 therefore compare as unequal.
      return a->length == b->length && a->length <= CODEC_PARAM_MAX_BYTES &&
             memcmp(a->value.bytes, b->value.bytes, a->length) == 0;
    case CODEC_PARAM_IMAGE_SIZE:
      return a->value.image_size.size == b->value.image_size.size &&
             a->value.image_size.frame_rate == b->value.image_size.frame_rate &&
             a->value.image_size.bit_rate == b->value.image_size.bit_rate;
    // An unknown type is unequal even to itself, as there is no telling which member to compare.
    default:
      QZ_WARN(DEBUG_GENERIC, "Unhandled param type (%i)", static_cast<int>(a->type));
      return false;
  }
}

// Compares slot by slot, so the same parameters in another order are unequal. The stored counts
// are compared unclamped first, which lets one bound serve both arrays.
bool codec_config_equal(const codec_config_t *a, const codec_config_t *b) {
  if (a->count != b->count) return false;
  for (uint64_t i = 0; i < codec_config_used_count(a); i++)
    if (!codec_config_params_equal(&a->params[i], &b->params[i])) return false;
  return true;
}
