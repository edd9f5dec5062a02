// Package-private helpers shared by the files of the remote-desktop package.
#pragma once

namespace orvid::rustdesk {

void ResetBundleStateForTesting();
void ResetDetectStateForTesting();
void ResetIDStateForTesting();

}  // namespace orvid::rustdesk
