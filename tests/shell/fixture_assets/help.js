document.body.dataset.help = "1";
