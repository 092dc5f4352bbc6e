// The environment calls the platform itself.
void f() { platform::remove_entry(p); }
