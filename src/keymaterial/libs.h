// librnp and Botan, opened on first use rather than linked: most commands
// never touch PGP keys or encrypted SSH keys and should not pay for loading
// them.
#pragma once

#include <botan/ffi.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "base/error.h"

namespace corv::keymaterial::detail {

#define CORV_RNP_FUNCTIONS(X)        \
  X(rnp_ffi_create)                  \
  X(rnp_ffi_destroy)                 \
  X(rnp_set_timestamp)               \
  X(rnp_input_from_memory)           \
  X(rnp_input_destroy)               \
  X(rnp_output_to_memory)            \
  X(rnp_output_memory_get_buf)       \
  X(rnp_output_destroy)              \
  X(rnp_import_keys)                 \
  X(rnp_buffer_destroy)              \
  X(rnp_identifier_iterator_create)  \
  X(rnp_identifier_iterator_next)    \
  X(rnp_identifier_iterator_destroy) \
  X(rnp_locate_key)                  \
  X(rnp_key_handle_destroy)          \
  X(rnp_key_is_primary)              \
  X(rnp_key_have_secret)             \
  X(rnp_key_get_protection_type)     \
  X(rnp_key_is_protected)            \
  X(rnp_key_unprotect)               \
  X(rnp_key_protect)                 \
  X(rnp_key_get_fprint)              \
  X(rnp_key_get_keyid)               \
  X(rnp_key_get_creation)            \
  X(rnp_key_get_expiration)          \
  X(rnp_key_get_uid_count)           \
  X(rnp_key_get_uid_at)              \
  X(rnp_key_get_uid_handle_at)       \
  X(rnp_uid_get_signature_count)     \
  X(rnp_uid_get_signature_at)        \
  X(rnp_uid_handle_destroy)          \
  X(rnp_key_get_signature_count)     \
  X(rnp_key_get_signature_at)        \
  X(rnp_signature_get_type)          \
  X(rnp_signature_get_keyid)         \
  X(rnp_signature_is_valid)          \
  X(rnp_signature_handle_destroy)    \
  X(rnp_key_get_subkey_count)        \
  X(rnp_key_get_subkey_at)           \
  X(rnp_key_export)                  \
  X(rnp_op_generate_create)          \
  X(rnp_op_generate_subkey_create)   \
  X(rnp_op_generate_set_userid)      \
  X(rnp_op_generate_set_expiration)  \
  X(rnp_op_generate_set_curve)       \
  X(rnp_op_generate_execute)         \
  X(rnp_op_generate_get_key)         \
  X(rnp_op_generate_destroy)         \
  X(rnp_result_to_string)

struct RnpApi {
#define CORV_RNP_MEMBER(name) decltype(&::name) name;
  CORV_RNP_FUNCTIONS(CORV_RNP_MEMBER)
#undef CORV_RNP_MEMBER
};

// The librnp entry points, loaded once per process.
base::Result<const RnpApi*> rnp();

// Botan's password-hash entry point (used for bcrypt-pbkdf).
base::Result<decltype(&::botan_pwdhash)> botanPwdhash();

}  // namespace corv::keymaterial::detail
