#pragma once

// The console commands of the transfer side: shared directories, the views of
// downloads, uploads, the upload queue, connections, shared files and partners,
// download changes, and the door port, temp and incoming directories. Each gets
// the whole command line, its first word being the command word. The listing
// commands start the pager first.

// Shared directories.
void cmdAddShareDir(char* line);
void cmdAddShareDirTree(char* line);
void cmdUnshareDir(char* line);
void cmdViewShareDirs(char* line);
void cmdViewSharedFiles(char* line);
void cmdRescan(char* line);

// Downloads.
void cmdViewDownloads(char* line);
void cmdChangeDownload(char* line);
void cmdResetDownload(char* line);
void cmdAddSourceAddress(char* line);
void cmdShowPartial(char* line);
void cmdShowSourceMap(char* line);
void cmdDumpDownload(char* line);

// Uploads, the upload queue, connections and partners.
void cmdViewUploads(char* line);
void cmdViewUploadQueue(char* line);
void cmdViewPeers(char* line);
void cmdViewPartners(char* line);
void cmdPingPeer(char* line);
void cmdKickPeer(char* line);

// Transfer options.
void cmdViewSpace(char* line);
void cmdSaveCorrupted(char* line);
void cmdSetPort(char* line);
void cmdSetTempDir(char* line);
void cmdSetIncomingDir(char* line);
void cmdSetMessageStatus(char* line);
void cmdSetFriendViewStatus(char* line);
void cmdLoadTempFrom(char* line);
void cmdNotImplemented(char* line);
