#pragma once

// Enrolment: asks the server for a new device id and device secret.
//
// The portable host enrols when its state folder holds no identity yet, then completes the
// identity (generated password, computer name) and saves it. Nothing is written here, so a
// failed enrolment leaves everything as it was and may simply be tried again.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/identity/identity.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <string>

namespace agent {

struct EnrollSettings
{
    // PEM file of the roots to trust instead of the system's; empty keeps the system roots.
    QString rootCertificatesFile;
    // The whole exchange, from connecting to the last byte read.
    std::chrono::milliseconds timeout {10000};
};

// The answer's body is read up to this many bytes; a longer one is not an identity.
inline constexpr qsizetype kMaxEnrollmentAnswer = 8192;

// POSTs "{}" to <origin>/api/devices with a client of its own that follows no redirect. Errors:
// those of base::ValidateServer; transport failures as they are; "enrollment HTTP <status>" for any
// status but 201; "invalid enrollment response" when the answer is not an identity with a device
// id of 12 decimal digits and a secret of 43 URL-safe Base64 characters. The identity's server
// is the origin asked, whatever the answer says.
QCoro::Task<base::Result<identity::Identity>> EnrollTLS(
    base::CancellationToken cancel, std::string origin, EnrollSettings settings = {});

// The shapes enrolment accepts.
bool isEnrolledDeviceId(std::string_view text);
bool isEnrolledSecret(std::string_view text);

} // namespace agent
