/*
 * Keeps two thread_local records, the last error code and the account of the last open, so a
 * failure on one thread leaves the records of the others alone.
 */
#include "LastError.h"

namespace flashmon::device {

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
thread_local OpenFailure lastOpenFailure;
}  // namespace

void SetLastErrorCode(DWORD code) { lastError = code; }

DWORD LastErrorCode() { return lastError; }

BOOL Fail(DWORD code) {
    lastError = code;
    return FALSE;
}

void ClearOpenFailure() { lastOpenFailure = {}; }

void RecordOpenErrno(int error) { lastOpenFailure.error = error; }

void RecordOpenReason(std::string reason) { lastOpenFailure.reason = std::move(reason); }

const OpenFailure& LastOpenFailure() { return lastOpenFailure; }

}  // namespace flashmon::device
