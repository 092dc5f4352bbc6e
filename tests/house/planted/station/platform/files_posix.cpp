// The platform floor calls the system itself.
int open_file(const char* p) { return ::open(p, 0); }
