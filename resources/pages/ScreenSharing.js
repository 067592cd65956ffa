// The opener shares its screen one way; joiners receive video only.
connection.session = { screen: true, oneway: true };
connection.sdpConstraints.mandatory = { OfferToReceiveAudio: false, OfferToReceiveVideo: false };
page.videoWidth = function () { return window.innerWidth - 80; };
page.onStreamEnded = function (event) {
  if (event.type === 'remote' && !connection.isInitiator) {
    alert('Broadcast is ended. We will reload this page to clear the cache.');
    location.reload();
  }
};
