#pragma once

// The client engine writes its decoded pictures into named shared-memory sections called
// "/brisko_video_<its process id>_<suffix>" and removes them when it ends normally. The core ends
// an engine by killing its process group, which leaves them behind: once the engine has exited,
// the core removes the sections that engine made.

#include <sys/types.h>

#include <string>

namespace desktopcore {

// Removes every section in folder (the shared-memory file system) whose name carries this
// process id; returns how many went. Call it only after the engine has exited, so it makes no
// new section meanwhile.
int RemoveEngineSections(pid_t engine, const std::string &folder = "/dev/shm");

} // namespace desktopcore
