#pragma once

// What the upload handler and the upload server's connections share: the
// handler registers its routes on the server, and asks the connection it is
// served on to end after an answer that left a body unread.

#include <string>

#include <httplib.h>

// Registers POST /upload, storing into `directory`, and the answers to every
// other request on `server`.
void routeUploads(httplib::Server& server, const std::string& directory);

// True for POST /upload, the one request whose body is read.
bool isUploadRoute(const httplib::Request& req);

// Makes the connection that serves the current request end after the answer
// ("Connection: close"); nothing outside an UploadServer connection.
void closeAfterAnswer(httplib::Response& res);
