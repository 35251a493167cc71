#pragma once

// The console commands of the index-server side: the server list, connecting,
// searching and the server options. Each gets the whole command line, its first
// word being the command word, and splits it itself.

// "n address [port]": adds a server (port 4661 when missing).
void cmdAddServer(char* line);
// "vm": lists the servers, numbered from 1.
void cmdViewServers(char* line);
// "b #": removes the server with that number.
void cmdRemoveServer(char* line);
// "c [#]": connects to the best servers in turn, or to the one with that number.
void cmdConnect(char* line);
// "x": leaves the current server.
void cmdDisconnect(char* line);
// "sc": tries no further candidate servers.
void cmdStopConnecting(char* line);
// "s words... [-type]": searches the current server.
void cmdSearch(char* line);
// "xs": sends the current search to one further server.
void cmdExtendSearch(char* line);
// "g": the own client ID and the current server's figures.
void cmdServerInfo(char* line);
// "auto [-]", "recon [-]", "asr [-]": the server options on (or off with "-").
void cmdAutoConnect(char* line);
void cmdAutoReconnect(char* line);
void cmdAutoServerRemove(char* line);
// "spass # password": the password sent in the login to that server.
void cmdServerPassword(char* line);
// "glist [url]": fetches a server list and merges it into the own.
void cmdGetServerList(char* line);
