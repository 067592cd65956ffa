connection.session = { audio: true, video: true };
connection.sdpConstraints.mandatory = { OfferToReceiveAudio: true, OfferToReceiveVideo: true };
connection.mediaConstraints = {
  audio: true,
  video: {
    width: { ideal: <#resolution_width> },
    height: { ideal: <#resolution_height> },
    frameRate: <#resolution_framerate>
  }
};
connection.codecs.video = 'VP8';
connection.bandwidth = { audio: 128, video: 512, screen: 512 };
connection.processSdp = function (sdp) {
  var codecs = connection.CodecsHandler;
  sdp = codecs.preferCodec(sdp, 'vp8');
  sdp = codecs.setApplicationSpecificBandwidth(sdp, connection.bandwidth, !!connection.session.screen);
  sdp = codecs.setVideoBitrates(sdp, { min: connection.bandwidth.video * 8 * 1024, max: connection.bandwidth.video * 8 * 1024 });
  return sdp;
};
page.reportError = function (action, error) {
  if (!error) return;
  if (error === connection.errors.ROOM_NOT_AVAILABLE) {
    alert(action === 'open'
      ? 'Someone already created this room. Please join it or choose another room id.'
      : 'This room does not exist. Please open it or choose another room id.');
  } else {
    alert(error);
  }
  setControlsDisabled(false);
};
