/*
 * Gives the numbers by which controller and client tell packets apart. GUIController takes the
 * login in handleLogin and switches on the later requests in handlePacket, while
 * ControllerWire::newEvent writes an event's number behind MARKER. Requests and events overlap, so
 * a number means something only together with its direction.
 */
#pragma once

// The opcodes of the remote-controller protocol (one byte after the 0xE3
// framing). Requests travel from the controller to the client, events the other
// way; some numbers are used in both directions with different meanings.
namespace ControllerOpcodes {

constexpr int MARKER = 0xE3;

// Requests.
constexpr int GUI_LOGIN = 100;
constexpr int GUI_QUIT = 101;
constexpr int GUI_COMMAND = 102;
// This and the other server requests (201, 213 and 221 to 223) have no case in
// GUIController::handlePacket, which passes them to TCPConnection::processPacket.
constexpr int GUI_CONNECT_SERVER = 200;
constexpr int GUI_DISCONNECT = 201;
constexpr int GUI_SEARCH = 202;
constexpr int GUI_EXTEND_SEARCH = 203;
constexpr int GUI_MORE_RESULTS = 204;
constexpr int GUI_SEARCH_ALT = 205;
constexpr int GUI_EXTEND_SEARCH_ALT = 206;
constexpr int GUI_DOWNLOAD_RESULT = 207;
constexpr int GUI_PAUSE_DOWNLOAD = 208;
constexpr int GUI_RESUME_DOWNLOAD = 209;
constexpr int GUI_CANCEL_DOWNLOAD = 210;
// The body is a hash and a one-byte priority. A priority above Download::PRIORITY_HIGHEST is
// ignored, but a missing byte ends the connection.
constexpr int GUI_SET_DOWNLOAD_PRIORITY = 211;
constexpr int GUI_IGNORED_212 = 212;
constexpr int GUI_GET_SERVER_LIST = 213;
constexpr int GUI_IGNORED_214 = 214;
constexpr int GUI_GET_SHARED_DIRS = 215;
// Unlike 212 and 214, this one must carry a u16, which is read and dropped.
constexpr int GUI_IGNORED_216 = 216;
constexpr int GUI_DOWNLOAD_STATUS_ON = 217;
constexpr int GUI_DOWNLOAD_STATUS_OFF = 218;
constexpr int GUI_UPLOAD_STATUS_ON = 219;
constexpr int GUI_UPLOAD_STATUS_OFF = 220;
constexpr int GUI_REMOVE_SERVER = 221;
constexpr int GUI_ADD_SERVER = 222;
constexpr int GUI_SET_SERVER_PREF = 223;
constexpr int GUI_GET_SHARED_FILES = 224;
constexpr int GUI_GET_OPTIONS = 225;
constexpr int GUI_DOWNLOAD_FILE = 226;
constexpr int GUI_GET_PART_MAP = 227;
constexpr int GUI_GET_STATS = 228;
constexpr int GUI_SET_FILE_PRIORITY = 229;

// The range the request table covers.
constexpr int FIRST_REQUEST = 101;
// GUI_LOGIN, 100, lies just below the range because it is handled as the first packet, apart from
// the other requests.
constexpr int LAST_REQUEST = 229;

// Events.
constexpr int GUI_TEXT_56 = 56;
constexpr int GUI_SERVER_LIST = 170;
constexpr int GUI_FRIENDS_CHANGED = 171;
constexpr int GUI_SHARED_DIRS = 172;
constexpr int GUI_SHARED_FILES = 173;
constexpr int GUI_PART_MAP = 174;
constexpr int GUI_STATS = 175;
constexpr int GUI_PRINT = 180;
constexpr int GUI_PRINT_PART = 181;
constexpr int GUI_SERVER_CONNECTED = 182;
constexpr int GUI_SERVER_DISCONNECTED = 183;
constexpr int GUI_SERVER_STATUS = 184;
constexpr int GUI_SEARCH_EXTENDED = 185;
constexpr int GUI_SEARCH_RESULT = 186;
constexpr int GUI_SEARCH_RESULTS = 187;
constexpr int GUI_DOWNLOAD = 188;
constexpr int GUI_DOWNLOAD_REMOVED = 189;
constexpr int GUI_UPLOAD_SLOT_REMOVED = 193;
constexpr int GUI_HASH_STATUS = 195;
constexpr int GUI_DOWNLOAD_STATUS = 197;
constexpr int GUI_OPTIONS = 199;
// 200 and 201 are also GUI_CONNECT_SERVER and GUI_DISCONNECT in the other direction.
constexpr int GUI_UPLOAD_STATUS = 200;
constexpr int GUI_UPLOAD_SLOT = 201;

}  // namespace ControllerOpcodes
