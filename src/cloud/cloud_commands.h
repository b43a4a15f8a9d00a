#pragma once
#include "handler.h"

namespace tovel {

// cloud_send_code, cloud_verify_code, cloud_session, cloud_sign_out,
// cloud_rpc, cloud_mfa_status, cloud_mfa_enroll, cloud_mfa_verify,
// cloud_mfa_unenroll, and the realtime room commands.
void register_cloud_commands(CommandTable& table);

}  // namespace tovel
