# SPDX-License-Identifier: Apache-2.0
# cmake -DKV_FILE=<file> -P print-sha256.cmake: prints "<name> SHA-256 <hex>".
file(SHA256 "${KV_FILE}" kv_digest)
get_filename_component(kv_name "${KV_FILE}" NAME)
message("${kv_name} SHA-256 ${kv_digest}")
