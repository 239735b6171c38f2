// File services over the NDIS file mapping: firmware images are read and
// memory dumps written through them. NDIS opens and maps existing files only;
// it can neither create nor extend them.
#include "sys/wmp/env.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// Opens existing files through NDIS and copies byte ranges out of or into their mapped contents.
// The open functions wrap the NDIS handle and the file length in a small allocated block, which
// the caller holds as an opaque handle and returns to sys_CloseFile. Reads and writes check that
// block, test the range against the stored length, then map the file, copy and unmap it within the
// same call. Opens report a status code with 0 for success, while reads and writes return the
// number of bytes moved, with 0 for failure.
constexpr uint32_t kSysFileMagic = 0x656c6946; // "File"

// What a caller holds as its file handle: the NDIS file and its length,
// against which every read and write is bounded (callers take offsets from
// file contents).
struct SysFile {
    // Must equal kSysFileMagic for the handle to be accepted.
    uint32_t magic;
    uint32_t length;
    NDIS_HANDLE ndisFile;
};

// Turns a caller's handle back into its block; NULL for a NULL handle or one whose mark does not
// match.
SysFile* fileFrom(NDIS_HANDLE file) {
    auto* f = static_cast<SysFile*>(file);
    if (!f || f->magic != kSysFileMagic) return nullptr;
    return f;
}

NDIS_STATUS openNdisFile(const char* path, NDIS_HANDLE* ndisFile, uint32_t* length) {
    char16_t wide[256];
    NDIS_STRING name{0, sizeof wide, wide};
    sys_AsciiToNdisString(path, &name);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // The highest acceptable physical address is set to all ones, so NDIS may place the file
    // contents anywhere in memory.
    NDIS_PHYSICAL_ADDRESS highest{0xFFFFFFFFu, 0xFFFFFFFFu};
    *ndisFile = nullptr;
    *length = 0;
    // An empty name never reaches NDIS. The open functions turn a NULL path into "", so it ends
    // here as file not found.
    if (name.Length == 0) return NDIS_STATUS_FILE_NOT_FOUND;
    NdisOpenFile(&status, ndisFile, length, &name, highest);
    return status;
}

// On success the block takes over the NDIS file. On NULL the file is still open and the caller
// must close it, as both open functions do.
SysFile* wrap(NDIS_HANDLE ndisFile, uint32_t length) {
    void* block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, sizeof(SysFile), kSysPoolTag) != NDIS_STATUS_SUCCESS || !block) {
        return nullptr;
    }
    auto* f = static_cast<SysFile*>(block);
    f->magic = kSysFileMagic;
    f->length = length;
    f->ndisFile = ndisFile;
    return f;
}

// Maps the file; NULL (traced) when it cannot be mapped.
uint8_t* mapFile(SysFile* f, const char* fileName) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    void* mapped = nullptr;
    // Each successful mapping must be matched by NdisUnmapFile, because NDIS does not map a file
    // again while it is still mapped.
    NdisMapFile(&status, &mapped, f->ndisFile);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_F("Telbrix - map '%s'failed (0x%lx)", fileName, (unsigned long)status);
        return nullptr;
    }
    if (!mapped) {
        DBG_F("Telbrix - empty map '%s'", fileName);
        return nullptr;
    }
    return static_cast<uint8_t*>(mapped);
}

} // namespace

// The handle is NULL after any failure, and the optional length is written only on success. The
// trace flag affects messages, not the result.
uint32_t sys_OpenFile(NDIS_HANDLE* file, const char* path, int traceFlag, uint32_t* fileLength) {
    if (!file) return SYS_FILE_OPEN_FAILED;
    *file = nullptr;
    if (!path) path = "";
    NDIS_HANDLE ndisFile = nullptr;
    uint32_t length = 0;
    NDIS_STATUS status = openNdisFile(path, &ndisFile, &length);
    if (status != NDIS_STATUS_SUCCESS) {
        if (traceFlag) DBG_L("Telbrix - open '%s' failed (0x%lx)", path, (unsigned long)status);
        return SYS_FILE_OPEN_FAILED;
    }
    SysFile* f = wrap(ndisFile, length);
    if (!f) {
        NdisCloseFile(ndisFile);
        if (traceFlag)
            DBG_L("Telbrix - open '%s' failed (0x%lx)", path, (unsigned long)NDIS_STATUS_RESOURCES);
        return SYS_FILE_OPEN_FAILED;
    }
    *file = f;
    if (fileLength) *fileLength = length;
    return 0;
}

// Opens a file only if its length is exactly the expected size. For 0x10000 expected bytes, a file
// of 0x8000 or 0x20000 bytes gives SYS_FILE_WRONG_SIZE, and the NDIS file is closed again.
uint32_t sys_OpenFileForWrite(NDIS_HANDLE* file, const char* path, int traceFlag, uint32_t expectedSize) {
    if (!file) return SYS_FILE_OPEN_FAILED;
    *file = nullptr;
    if (!path) path = "";
    NDIS_HANDLE ndisFile = nullptr;
    uint32_t length = 0;
    NDIS_STATUS status = openNdisFile(path, &ndisFile, &length);
    if (status != NDIS_STATUS_SUCCESS) {
        if (traceFlag) {
            if (status == NDIS_STATUS_RESOURCES) {
                DBG_E("Telbrix - allocate resources for '%s' failed", path);
            } else if (status == NDIS_STATUS_ERROR_READING_FILE) {
                DBG_E("Telbrix - can't read data from file %s", path);
            } else {
                DBG_E("Telbrix - open '%s' failed (NDIS_STATUS=0x%lx)", path, (unsigned long)status);
                DBG_E("Telbrix - please create %s of size %d", path, (int)expectedSize);
                DBG_E("Telbrix - in Drivers directory, NDIS can't do that");
            }
        }
        return SYS_FILE_OPEN_FAILED;
    }
    if (length != expectedSize) {
        NdisCloseFile(ndisFile);
        if (traceFlag) {
            DBG_E("Telbrix - please increase size of %s to %d", path, (int)expectedSize);
            DBG_E("Telbrix - in Drivers directory, NDIS can't do that");
        }
        return SYS_FILE_WRONG_SIZE;
    }
    SysFile* f = wrap(ndisFile, length);
    if (!f) {
        NdisCloseFile(ndisFile);
        if (traceFlag) DBG_E("Telbrix - allocate resources for '%s' failed", path);
        return SYS_FILE_OPEN_FAILED;
    }
    *file = f;
    return 0;
}

// Copies the whole range or nothing: a range that runs past the end is not shortened.
uint32_t sys_ReadFile(NDIS_HANDLE file, const char* fileName, void* dest, uint32_t offset, uint32_t length) {
    if (!fileName) fileName = "";
    SysFile* f = fileFrom(file);
    if (!f || !dest) {
        DBG_E("Telbrix - sys_ReadFile bad parameter");
        return 0;
    }
    // Tested before the range, so an empty read returns 0 without a trace, whatever its offset.
    if (length == 0) return 0;
    // Offsets come from file contents: a range beyond the file is refused.
    if (offset > f->length || length > f->length - offset) {
        DBG_E("Telbrix - sys_ReadFile '%s' range 0x%lx+0x%lx beyond file length 0x%lx", fileName,
              (unsigned long)offset, (unsigned long)length, (unsigned long)f->length);
        return 0;
    }
    // The subtraction above cannot wrap, where a sum could: offset 0xFFFFFFF0 plus length 0x20
    // would come out as 0x10. In a file of 0x100 bytes, offset 0xF0 with length 0x10 just fits and
    // 0x11 is refused.
    uint8_t* mapped = mapFile(f, fileName);
    if (!mapped) return 0;
    std::memcpy(dest, mapped + offset, length);
    NdisUnmapFile(f->ndisFile);
    return length;
}

// Start and end select bytes in the caller's data, not in the file; the bytes land at the
// beginning of the file. Start 0x100 and end 0x300 put 0x200 bytes at file offset 0, and what the
// file holds beyond them stays unchanged.
uint32_t sys_WriteFile(NDIS_HANDLE file, const char* fileName, const void* data, uint32_t start,
                       uint32_t end) {
    if (!fileName) fileName = "";
    SysFile* f = fileFrom(file);
    if (!f || !data || end == 0 || start >= end) {
        DBG_E("Telbrix - sys_WriteFile bad parameter");
        return 0;
    }
    // Cannot underflow, since start is below end here.
    uint32_t count = end - start;
    if (count > f->length) {
        DBG_E("Telbrix - sys_WriteFile '%s' needs 0x%lx bytes, file holds 0x%lx", fileName,
              (unsigned long)count, (unsigned long)f->length);
        return 0;
    }
    uint8_t* mapped = mapFile(f, fileName);
    if (!mapped) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(data) + start;
    std::memset(mapped, 0, count);
    std::memcpy(mapped, src, count);
    DBG_B(mapped, count);
    // A difference is only traced; the call still returns the full count.
    if (std::memcmp(mapped, src, count) != 0) DBG_E("MappedBuffer and Buffer differ!");
    NdisUnmapFile(f->ndisFile);
    return count;
}

void sys_CloseFile(NDIS_HANDLE file) {
    SysFile* f = fileFrom(file);
    if (!f) return;
    // Comes before the block is freed, because the NDIS handle is kept inside it.
    NdisCloseFile(f->ndisFile);
    f->magic = 0;
    NdisFreeMemory(f, sizeof(SysFile), 0);
}
