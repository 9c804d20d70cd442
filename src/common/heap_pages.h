#pragma once

// Huge pages behind the allocator's heap. Long texts and large JSON documents are built in fresh
// memory, and each 4 KiB page costs a fault on its first write: under virtualisation the faults
// took a third of a session state's time and half of a long restoration's. glibc backs its heap
// with huge pages only when asked at start-up, through GLIBC_TUNABLES, so a process that wants
// it starts itself again once with that setting.
//
//   int main(int argc, char** argv) {
//     vardelin::restart_with_huge_heap_pages(argv);   // returns when it did not restart
//     ...

namespace vardelin {

// The setting this process asks for; a process already started with GLIBC_TUNABLES set, by a
// user or by this function, keeps what it has. Blocks up to 32 MiB come from the heap rather
// than from mappings of their own, so that a request reuses the memory that the one before it
// freed instead of faulting in fresh pages (a 10 MB restoration: 9,800 faults, then 3,000).
inline constexpr const char* HEAP_TUNABLES =
    "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432:glibc.malloc.mmap_threshold=33554432";

// Replaces the process with the same program, arguments and environment plus HEAP_TUNABLES,
// unless GLIBC_TUNABLES is already set. When the restart fails, returns and the process runs as
// it is, with the environment it had.
void restart_with_huge_heap_pages(char** argv);

}  // namespace vardelin
