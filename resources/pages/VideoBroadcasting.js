// The opener sends camera audio and video one way; joiners receive both.
connection.session = { audio: true, video: true, oneway: true };
connection.sdpConstraints.mandatory = { OfferToReceiveAudio: false, OfferToReceiveVideo: false };
page.onStreamEnded = function (event) {
  if (event.type === 'remote' && !connection.isInitiator) {
    alert('Broadcast is ended. We will reload this page to clear the cache.');
    location.reload();
  }
};
