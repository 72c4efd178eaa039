// system_file.cpp - the file callback table and the library's file handles.
// The library has no file access of its own: the loader reads every byte of
// a module through the five callbacks a program installs here.
#include "mirelo_internal.h"

#include <cstdlib>

VOXLER_FILE_OPENCALLBACK VOXLER_File_OpenCallback = nullptr;
VOXLER_FILE_CLOSECALLBACK VOXLER_File_CloseCallback = nullptr;
VOXLER_FILE_READCALLBACK VOXLER_File_ReadCallback = nullptr;
VOXLER_FILE_SEEKCALLBACK VOXLER_File_SeekCallback = nullptr;
VOXLER_FILE_TELLCALLBACK VOXLER_File_TellCallback = nullptr;

void VOXLER_File_SetCallbacks(VOXLER_FILE_OPENCALLBACK open, VOXLER_FILE_CLOSECALLBACK close,
                              VOXLER_FILE_READCALLBACK read, VOXLER_FILE_SEEKCALLBACK seek,
                              VOXLER_FILE_TELLCALLBACK tell)
{
    // A partial table is never installed: one null pointer clears all five.
    const bool complete = open && close && read && seek && tell;
    VOXLER_File_OpenCallback = complete ? open : nullptr;
    VOXLER_File_CloseCallback = complete ? close : nullptr;
    VOXLER_File_ReadCallback = complete ? read : nullptr;
    VOXLER_File_SeekCallback = complete ? seek : nullptr;
    VOXLER_File_TellCallback = complete ? tell : nullptr;
}

VOXLER_FILE *VOXLER_File_Open(const char *name, uint8_t openflag, int32_t openvalue,
                              bool *nomemory)
{
    if (nomemory) *nomemory = false;
    // Without a table there is nothing to open with: refuse rather than call null.
    if (!VOXLER_File_OpenCallback) return nullptr;
    VOXLER_FILE *file = static_cast<VOXLER_FILE *>(calloc(1, sizeof(VOXLER_FILE)));
    if (!file) {
        if (nomemory) *nomemory = true;
        return nullptr;
    }
    file->openflag = openflag;
    file->openvalue = openvalue;
    file->userhandle = VOXLER_File_OpenCallback(name);
    if (!file->userhandle) {
        free(file);
        return nullptr;
    }
    return file;
}

void VOXLER_File_Close(VOXLER_FILE *file)
{
    if (!file) return;
    if (VOXLER_File_CloseCallback) VOXLER_File_CloseCallback(file->userhandle);
    free(file);
}

int32_t VOXLER_File_Read(void *buffer, int32_t size, VOXLER_FILE *file)
{
    if (!file || !VOXLER_File_ReadCallback) return 0;
    return VOXLER_File_ReadCallback(buffer, size, file->userhandle);
}

void VOXLER_File_Seek(VOXLER_FILE *file, int32_t offset, uint8_t mode)
{
    if (!file || !VOXLER_File_SeekCallback) return;
    VOXLER_File_SeekCallback(file->userhandle, offset, mode);
}

int32_t VOXLER_File_Tell(VOXLER_FILE *file)
{
    if (!file || !VOXLER_File_TellCallback) return 0;
    return VOXLER_File_TellCallback(file->userhandle);
}
