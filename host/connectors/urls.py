"""URLs of the service under /integration/; views are added here."""

urlpatterns = []
