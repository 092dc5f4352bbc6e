// The spare descriptor is closed by the platform; nothing else here may be.
void release() { platform::close_file(fd_); }
void other() { platform::remove_entry(p); }
