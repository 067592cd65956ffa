/*
 * qelWebSockets.js - the browser client of the qelWebSockets server.
 *
 * One object, qelWebSocket, talks to the server over a WebSocket or, where the browser has
 * none, over an event stream with XHR posts for the way back. Its open, close, message, stream
 * and error events are taken with on(name, handler).
 *
 *   var socket = new qelWebSocket('ws://127.0.0.1:8080');
 *   socket.on('message', function (e) { console.log(e.message); });
 *   socket.send('Hello');
 *
 * Written in ES5 so that the older browsers the fallback exists for can run it.
 */

// A random identifier: eight random 16-bit values in lower-case hexadecimal, run together.
function GUID() {
  var id = '';
  for (var i = 0; i < 8; i++) {
    id += Math.floor(Math.random() * 65536).toString(16);
  }
  return id;
}

// An event with one subscriber: a later subscribe replaces the earlier handler.
function event(name) {
  this.name = name;
  this.eventAction = null;
  this.subscribe = function (handler) {
    this.eventAction = handler;
  };
  this.fire = function (e, t) {
    if (this.eventAction) {
      this.eventAction(e, t);
    }
  };
}

// Reads a blob as text and hands the text to callback.
function qelStreamToString(blob, callback) {
  var reader = new FileReader();
  reader.onloadend = function () {
    callback(reader.result);
  };
  reader.readAsText(blob);
}

// A binary message of a 10-digit decimal length N, a header of N bytes and a payload:
// calls callback(header, payload) with the payload as a blob.
function qelWSStreamRead(blob, callback) {
  qelStreamToString(blob.slice(0, 10), function (length) {
    var size = parseInt(length, 10);
    qelStreamToString(blob.slice(10, 10 + size), function (header) {
      callback(header, blob.slice(10 + size));
    });
  });
}

// When true, qelEncodeB64 sends texts in Base64 behind the "qel@b64:" prefix.
var qelEncodeBase64 = false;
var qelB64Prefix = 'qel@b64:';

function qelEncodeB64(text) {
  if (text === undefined || text === null || text === '') {
    return '';
  }
  if (!qelEncodeBase64) {
    return text;
  }
  // btoa takes bytes: the text goes as UTF-8.
  return qelB64Prefix + btoa(unescape(encodeURIComponent(text)));
}

function qelDecodeB64(value) {
  if (typeof value !== 'string' || value.substring(0, qelB64Prefix.length) !== qelB64Prefix) {
    return value;
  }
  var bytes = atob(value.substring(qelB64Prefix.length));
  try {
    return decodeURIComponent(escape(bytes));
  } catch (e) {
    return bytes; // not UTF-8: the bytes as they are
  }
}

// new qelWebSocket({host, subprotocol, user, password, transport})
// new qelWebSocket(host, subprotocol, transport)
// transport lists what the page allows: "websocket", "sse" (both by default).
function qelWebSocket(options, subprotocol, transport) {
  if (arguments.length === 0) {
    return;
  }
  if (typeof options === 'string') {
    options = { host: options, subprotocol: subprotocol, transport: transport };
  } else if (typeof options !== 'object' || options === null) {
    return;
  }
  this.host = options.host == null ? '127.0.0.1' : options.host;
  this.subprotocol = options.subprotocol == null ? '' : options.subprotocol;
  this.user = options.user;
  this.password = options.password;
  this.transport = options.transport == null ? ['websocket', 'sse'] : options.transport;

  this.events = {
    open: new event('open'),
    close: new event('close'),
    message: new event('message'),
    stream: new event('stream'),
    error: new event('error')
  };
  this.on = function (name, handler) {
    if (Object.prototype.hasOwnProperty.call(this.events, name)) {
      this.events[name].subscribe(handler);
    }
  };

  var list = this.transport;
  var searchable = typeof list === 'string' || Object.prototype.toString.call(list) === '[object Array]';
  if (window.WebSocket && (!searchable || list.indexOf('websocket') !== -1)) {
    qelSetUpWebSocket(this);
  } else if (window.EventSource && searchable && list.indexOf('sse') !== -1) {
    qelSetUpEventStream(this);
  } else {
    alert('WebSockets not supported by your Browser.');
    return;
  }
  if (!this.connection) {
    this.open();
  }
}

// Handlers get the event record and the qelWebSocket that raised it.
function qelFire(socket, name, record) {
  socket.events[name].fire(record, socket);
}

function qelFireClose(socket, code, reason, clean) {
  qelFire(socket, 'close', { name: 'onclose', message: '', code: code, reason: reason, clean: clean });
}

function qelCredentialsPath(socket) {
  return '/qel/auth/url/' + socket.user + '/' + (socket.password == null ? '' : socket.password);
}

function qelStateName(readyState, names) {
  return readyState >= 0 && readyState < names.length ? names[readyState] : 'undefined';
}

// ---- WebSocket ------------------------------------------------------------------------------

function qelSetUpWebSocket(socket) {
  socket.open = function () {
    if (!socket.host) {
      return;
    }
    var url = socket.user ? socket.host + qelCredentialsPath(socket) : socket.host;
    var ws = socket.subprotocol ? new WebSocket(url, socket.subprotocol) : new WebSocket(url);
    ws.onopen = function () {
      qelFire(socket, 'open', { name: 'onopen', message: '' });
    };
    ws.onmessage = function (e) {
      if (typeof e.data === 'object') {
        qelFire(socket, 'stream', { name: 'onstream', stream: e.data });
      } else {
        qelFire(socket, 'message', { name: 'onmessage', message: e.data });
      }
    };
    ws.onclose = function (e) {
      qelFireClose(socket, e.code, e.reason, e.wasClean);
    };
    ws.onerror = function (e) {
      qelFire(socket, 'error', { name: 'onerror', message: e.data });
    };
    socket.connection = ws;
  };
  socket.send = function (text) {
    socket.connection.send(text);
  };
  socket.sendbin = function (data) {
    socket.connection.send(data);
  };
  socket.close = function () {
    socket.connection.close();
  };
  socket.state = function () {
    return qelStateName(socket.connection.readyState, ['connecting', 'open', 'closing', 'closed']);
  };
}

// ---- Event stream and XHR posts -------------------------------------------------------------

// The scheme, host and port in front of a server URL, with the one character after the port.
var qelOriginPattern = /^[a-z]{2,3}:\/\/[a-z0-9.,]+:[0-9]{1,4}./;

function qelEventStreamURL(socket) {
  if (socket.user) {
    var url = socket.host.replace(qelOriginPattern, '') + qelCredentialsPath(socket);
    return socket.subprotocol ? url + '/' + socket.subprotocol : url;
  }
  // The server takes the sub-protocol from the path it is asked for.
  return socket.subprotocol ? socket.subprotocol : '/';
}

function qelNewRequest() {
  if (window.XMLHttpRequest) {
    return new XMLHttpRequest();
  }
  if (window.ActiveXObject) {
    return new ActiveXObject('Microsoft.XMLHTTP');
  }
  return null;
}

function qelSetUpEventStream(socket) {
  // The server names the connection in its first event; posts go to that name.
  socket.id = '';
  socket.open = function () {
    if (!socket.host) {
      return;
    }
    var es = new EventSource(qelEventStreamURL(socket));
    es.onopen = function () {
      qelFire(socket, 'open', { name: 'onopen', message: '' });
    };
    es.onmessage = function (e) {
      if (socket.id === '') {
        socket.id = e.data;
        return;
      }
      qelFire(socket, 'message', { name: 'onmessage', message: e.data });
    };
    es.onerror = function (e) {
      qelFire(socket, 'error', { name: 'onerror', message: e.data });
    };
    socket.connection = es;
  };
  socket.send = function (text) {
    if (socket.id === '') {
      return;
    }
    var request = qelNewRequest();
    if (!request) {
      return;
    }
    request.open('POST', '/qel/xhr/' + socket.id, true);
    request.send(text);
  };
  socket.close = function () {
    socket.connection.close();
    qelFireClose(socket, 1000, '', true);
  };
  socket.state = function () {
    return qelStateName(socket.connection.readyState, ['connecting', 'open', 'closed']);
  };
}
